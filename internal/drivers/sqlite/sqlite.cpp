/*
 * Implements the SQLite engine on the shared file-engine session. Open resolves the database file
 * path, builds a SQLite driver (read-only when the connection asks) and passes it, together with
 * SetUpConnection as the per-connection setup step, to EngineSession::Open. The Session adds three
 * things on top of the shared base. Backup snapshots the file with VACUUM INTO a freshly claimed
 * temporary file and streams its bytes to the writer. Export planning delegates to ExportPlanOf.
 * Foreign keys that name no target columns are resolved through the parent's primary key. MakeSpec
 * and Register publish the engine's capabilities under the id "sqlite".
 */
#include "internal/drivers/sqlite/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/sqlite.h"

namespace tessary::drivers::sqlite {

namespace {

namespace sql = platform::sql;
using driver::Column;
using driver::Request;
using sqlbase::CellBool;
using sqlbase::CellInt;
using sqlbase::CellText;
using sqlbase::EachRow;

constexpr std::string_view kDialect = "sqlite";

std::string Q(std::string_view name) { return sqlbase::Quote(kDialect, name); }

Status SetUpConnection(const Context& ctx, sql::Conn& conn) {
  TRY(conn.Exec(ctx, "PRAGMA busy_timeout = 5000"));
  TRY(conn.Exec(ctx, "PRAGMA foreign_keys = ON"));
  return {};
}

class Session final : public sqlbase::FileEngineSession,
                      public driver::Backupper,
                      public driver::ExportPlanner {
 public:
  tessary::Result<driver::ExportPlan> PlanExport(const Context& ctx, const Request& req) override {
    return ExportPlanOf(ctx, req);
  }

  // The snapshot file is first claimed empty with O_EXCL so that no other process or backup can
  // share the name. VACUUM INTO then fills it with a consistent copy even while other connections
  // write. A failed copy or a cancellation returns the error, and the Remove guard deletes the
  // file and any leftover journal on every exit after the claim.
  Status Backup(const Context& ctx, driver::ByteWriter& out) override {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return Fail(Errorf("temporary folder: {}", ec.message()));
    std::string path;
    for (int attempt = 0;; ++attempt) {
      path = (dir / ("tessary-snapshot-" + RandomHex(8) + ".sqlite")).string();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      // Any error other than a name collision fails at once. Collisions retry with a new random
      // name, and the tenth collision (attempt 9) gives up.
      if (errno != EEXIST || attempt == 9) return Fail(OsError("create", path, errno));
    }
    struct Remove {
      std::string path;
      ~Remove() {
        ::unlink(path.c_str());
        ::unlink((path + "-journal").c_str());  // left by a copy that was cut short
      }
    } remove{path};

    TRY(db().Exec(ctx, "VACUUM INTO ?", {Value::Text(path)}));

    // The snapshot is read in 64 KiB chunks. The context is checked before each chunk so
    // cancellation stops the copy, and EINTR retries the read. A read of 0 means the end of the
    // file, and the first failing Write ends the loop and is returned.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(OsError("open", path, errno));
    std::string buf(1 << 16, '\0');
    Status copied;
    for (;;) {
      if (auto err = ctx.Err()) {
        copied = Fail(*err);
        break;
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copied = Fail(OsError("read", path, errno));
        break;
      }
      if (n == 0) break;
      copied = out.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!copied) break;
    }
    ::close(fd);
    return copied;
  }

  std::string BackupExtension() const override { return "sqlite"; }

 protected:
  // row[1] is the pair's sequence within its key, row[2] the parent table, row[3] the child column
  // and row[4] the parent column, which is NULL when the key names none. positions runs in step
  // with out, so positions[i] belongs to out[i].
  tessary::Result<std::vector<driver::ForeignKey>> ForeignKeys(const Context& ctx,
                                                               const Request& req) override {
    std::vector<driver::ForeignKey> out;
    std::vector<int64_t> positions;  // seq of each key's column pair
    TRY(EachRow(ctx, db(), "PRAGMA " + Q(req.schema) + ".foreign_key_list(" + Q(req.table) + ")",
                {}, [&](ValueList& row) {
                  driver::ForeignKey fk;
                  fk.column = CellText(row[3]);
                  fk.table = CellText(row[2]);
                  fk.schema = req.schema;
                  fk.target = CellText(row[4]);
                  if (row[4].IsNull()) fk.target.clear();
                  positions.push_back(CellInt(row[1]));
                  out.push_back(std::move(fk));
                  return Status();
                }));
    // A key declared without target columns refers to the parent's primary key: its n-th
    // column pairs with the n-th primary-key column.
    std::map<std::string, std::vector<std::string>> keys;
    // Each parent's primary-key column names are read once and cached in keys, ordered by
    // table_info's pk position (row[5], 1-based; 0 means not in the key). For example, parent(a,
    // b, PRIMARY KEY (b, a)) gives [b, a], so FOREIGN KEY (pb, pa) REFERENCES parent maps seq 0
    // (pb) to b and seq 1 (pa) to a.
    for (size_t i = 0; i < out.size(); ++i) {
      if (!out[i].target.empty()) continue;
      auto it = keys.find(out[i].table);
      if (it == keys.end()) {
        std::map<int64_t, std::string> by_position;
        TRY(EachRow(ctx, db(), "PRAGMA " + Q(req.schema) + ".table_info(" + Q(out[i].table) + ")",
                    {}, [&](ValueList& row) {
                      if (CellInt(row[5]) > 0) by_position[CellInt(row[5])] = CellText(row[1]);
                      return Status();
                    }));
        std::vector<std::string> names;
        for (auto& [pos, name] : by_position) names.push_back(std::move(name));
        it = keys.emplace(out[i].table, std::move(names)).first;
      }
      // A sequence past the end of the parent's key, as with a parent that has no primary key,
      // leaves the target empty.
      auto at = static_cast<size_t>(positions[i]);
      if (at < it->second.size()) out[i].target = it->second[at];
    }
    return out;
  }

 private:
  sql::DB& db() { return *SQL().db; }
};

}  // namespace

// A default_port of 0 fits an engine that opens a local file rather than a server.
driver::Spec MakeSpec() {
  return {.id = "sqlite",
          .name = "SQLite",
          .default_port = 0,
          .capabilities = {.sql = true, .local = true, .transactions = true, .backup = true},
          .open = Open};
}

void Register() { driver::Register(MakeSpec()); }

// The context is unused here. The path comes from sqlbase::DatabaseFilePath, whose failure returns
// before any driver is built.
tessary::Result<std::shared_ptr<driver::Session>> Open(const Context&,
                                                       const driver::Connection& conn) {
  auto path = TRY(sqlbase::DatabaseFilePath(conn));
  return sqlbase::EngineSession::Open<Session>(
      sql::NewSqliteDriver({.path = path, .read_only = conn.read_only}), conn, SetUpConnection);
}

}  // namespace tessary::drivers::sqlite
