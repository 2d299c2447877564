// The MongoDB session and what its parts share.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/driver/driver.h"
#include "internal/drivers/mongodb/bson_cells.h"
#include "internal/drivers/mongodb/streams.h"

namespace tessary::drivers::mongodb {

// The clients of a session: single-threaded libmongoc clients over streams of our own, each lent
// to one caller at a time. Lives as long as the last lease.
class Clients;
struct ClientSlot;  // one client of Clients

// One client borrowed for one call (and its cursor), whose connections wait as long as the call's
// context allows and are woken when it is cancelled; returned when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<Clients> clients, const Context& ctx);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_client_t* get() const;

 private:
  std::shared_ptr<Clients> clients_;
  ClientSlot* lent_ = nullptr;
  std::optional<CallScope> scope_;
};

struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionFree>;

// A libmongoc error as ours, carrying the server's code.
Error MongoError(const bson_error_t& error);
// The server's limit for a call with this much time left: whole milliseconds, at least one (a
// call whose deadline is nearly due still has one to run in).
int64_t MaxTimeMs(SteadyClock::duration left);
// Options for one operation: maxTimeMS from the context's deadline, when it has one.
BsonPtr OperationOptions(const Context& ctx);

class Session final : public driver::Session {
 public:
  Session(driver::Connection conn, std::shared_ptr<Clients> clients);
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

 private:
  Result<std::shared_ptr<Clients>> Current();
  // The request's database; without one the connection's, else the server's default "test".
  std::string DatabaseOf(const driver::Request& req) const;
  Result<std::unique_ptr<Lease>> Borrow(const Context& ctx);
  Result<driver::Result> Run(const Context& ctx, const driver::Request& req,
                             const driver::Emit* emit);
  Result<int64_t> Apply(const Context& ctx, const driver::ChangeRequest& req);

  const driver::Connection conn_;
  std::mutex mu_;
  std::shared_ptr<Clients> clients_;  // null once closed
};

}  // namespace tessary::drivers::mongodb
