// The Redis session and what its parts share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/driver/driver.h"
#include "internal/drivers/redis/client.h"

namespace tessary::drivers::redis {

// Runs one command (on a pooled connection or a watched one).
using Doer = std::function<Result<Reply>(const std::vector<std::string>& args)>;

// The command that reads a key's value by its type; none for "none" (the key is gone).
std::optional<std::vector<std::string>> ValueCommand(const std::string& type,
                                                     const std::string& key);
// The key's value as a row shows it, from the reply to its ValueCommand (a reply of a type that
// cannot be read fails with the unsupported-type message); nullopt when the key is gone.
Result<std::optional<Value>> ValueOf(const std::string& type, Result<Reply> reply);
// The key's value as a row shows it (texts that are not UTF-8 as their bytes, fields that object
// keys cannot carry as [field, value] pairs); nullopt when the key is gone.
Result<std::optional<Value>> ReadValue(const Doer& run, const std::string& type,
                                       const std::string& key);
// The value of a command's reply in a result row.
Value ReplyValue(const Reply& reply);

class Session final : public driver::Session {
 public:
  explicit Session(driver::Connection conn);
  ~Session() override;

  Result<int64_t> ApplyChanges(const Context& ctx, const driver::ChangeRequest& req) override;
  Status CancelProcess(const Context& ctx, const driver::Request& req) override;
  Status Close(const Context& ctx) override;
  Result<std::vector<driver::Column>> Columns(const Context& ctx,
                                              const driver::Request& req) override;
  Status Ping(const Context& ctx) override;
  Result<std::vector<driver::Statement>> PrepareChanges(const Context& ctx,
                                                        const driver::ChangeRequest& req) override;
  Result<std::vector<driver::Process>> Processes(const Context& ctx,
                                                 const driver::Request& req) override;
  Result<driver::Result> Query(const Context& ctx, const driver::Request& req) override;
  Result<std::vector<std::string>> Schemas(const Context& ctx) override;
  Status Stream(const Context& ctx, const driver::Request& req, const driver::Emit& emit) override;
  Result<driver::TableInfo> TableInfo(const Context& ctx, const driver::Request& req) override;
  Result<std::vector<driver::Table>> Tables(const Context& ctx,
                                            const driver::Request& req) override;

  // Runs between the checks under WATCH and EXEC of a commit; tests put a competing writer here.
  std::function<void()> before_exec_for_test;
  // Runs between a browse's flight of TYPEs and its flight of values; tests change keys here.
  std::function<void()> after_types_for_test;

 private:
  Result<std::shared_ptr<Client>> ClientOf(std::string_view database);
  std::string DefaultDatabase() const;
  Result<driver::Result> Run(const Context& ctx, const driver::Request& req,
                             const driver::Emit* emit);
  Result<int64_t> Commit(const Context& ctx, Client& client, const driver::ChangeRequest& req,
                         const std::vector<std::string>& staging);

  const driver::Connection conn_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Client>> clients_;
};

}  // namespace tessary::drivers::redis
