#include "internal/drivers/sqlbase/frame.h"

#include <filesystem>
#include <system_error>

namespace tessary::sqlbase {

std::string ServerAddress(const driver::Connection& conn) {
  std::string host = conn.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(conn.port);
}

tessary::Result<std::string> DatabaseFilePath(const driver::Connection& conn) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(driver::ExpandHome(conn.database)), ec);
  if (ec) return Fail(Errorf("database path {}: {}", conn.database, ec.message()));
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string EndStatement(std::string_view text) {
  if (text.ends_with(';')) text.remove_suffix(1);
  return std::string(text) + ";";
}

void EngineSession::Attach(std::unique_ptr<platform::sql::DB> db, const driver::Connection& conn) {
  sql_ = sqlbase::Session::New(std::move(db), conn, this);
  sql_->schema_plan = [this](const Context& ctx, const driver::Change& change) {
    return StructureStatement(ctx, *sql_, change);
  };
  SetHooks(*sql_);
}

tessary::Result<int64_t> EngineSession::ApplyChanges(const Context& ctx,
                                                     const driver::ChangeRequest& req) {
  return sql_->ApplyChanges(ctx, req);
}

Status EngineSession::Close(const Context&) { return sql_->Close(); }

Status EngineSession::Ping(const Context& ctx) { return sql_->Ping(ctx); }

tessary::Result<std::vector<driver::Statement>> EngineSession::PrepareChanges(
    const Context& ctx, const driver::ChangeRequest& req) {
  return sql_->PrepareChanges(ctx, req);
}

tessary::Result<driver::Result> EngineSession::Query(const Context& ctx,
                                                     const driver::Request& req) {
  return sql_->Query(ctx, req);
}

Status EngineSession::Stream(const Context& ctx, const driver::Request& req,
                             const driver::Emit& emit) {
  return sql_->Stream(ctx, req, emit);
}

tessary::Result<driver::Result> EngineSession::StreamPage(const Context& ctx,
                                                          const driver::Request& req,
                                                          const driver::Emit& emit) {
  return sql_->StreamPage(ctx, req, emit);
}

platform::sql::DB* EngineSession::SQLDB() { return sql_->SQLDB(); }

tessary::Result<driver::IndexCatalog> EngineSession::Indexes(const Context& ctx,
                                                             const driver::Request& req) {
  return sql_->Indexes(ctx, req);
}

tessary::Result<std::vector<driver::ForeignKey>> EngineSession::ForeignKeys(
    const Context&, const driver::Request&) {
  return std::vector<driver::ForeignKey>{};
}

tessary::Result<driver::TableInfo> EngineSession::TableInfo(const Context& ctx,
                                                            const driver::Request& req) {
  driver::TableInfo info;
  info.columns = TRY(Columns(ctx, req));
  if (info.columns.empty()) return Fail("table not found");
  info.creation = EndStatement(TRY(CreationText(ctx, req)));
  info.references = TRY(ForeignKeys(ctx, req));
  return info;
}

tessary::Result<std::vector<driver::Process>> FileEngineSession::Processes(const Context&,
                                                                           const driver::Request&) {
  return std::vector<driver::Process>{};
}

Status FileEngineSession::CancelProcess(const Context&, const driver::Request&) {
  return Fail("this database has no external server processes");
}

}  // namespace tessary::sqlbase
