#include "internal/drivers/duckdb/duckdb.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/duckdb.h"

namespace tessary::drivers::duckdb {

namespace {

namespace sql = platform::sql;
namespace fs = std::filesystem;
using driver::Column;
using driver::Request;
using sqlbase::EachRow;

constexpr std::string_view kDialect = "duckdb";

// The export folder's files, depth-first in lexical order, as paths relative to root.
Status ListFiles(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Fail(Errorf("read {}: {}", (root / rel).string(), ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    fs::path name = rel / e.path().filename();
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      TRY(ListFiles(root, name, out));
    } else {
      out.push_back(name);
    }
  }
  return {};
}

// A pax tar stream written to the caller's writer.
class TarStream {
 public:
  explicit TarStream(driver::ByteWriter& out) : out_(out), a_(archive_write_new()) {
    archive_write_set_format_pax(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open2(a_, this, nullptr, &TarStream::WriteCb, nullptr, nullptr);
  }
  ~TarStream() { archive_write_free(a_); }

  Status AddFile(const fs::path& root, const fs::path& rel, const Context& ctx) {
    std::string path = (root / rel).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(OsError("open", path, errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_stat(entry, &st);
    archive_entry_set_pathname(entry, rel.string().c_str());
    int rc = archive_write_header(a_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return Fail(Failure());
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(OsError("read", path, errno));
      if (n == 0) break;
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) return Fail(Failure());
    }
    return {};
  }

  // Writes the end-of-archive blocks.
  Status Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return Fail(Failure());
    return {};
  }

 private:
  Error Failure() {
    if (write_error_) return *write_error_;
    const char* msg = archive_error_string(a_);
    return Errorf("tar: {}", msg ? msg : "write failed");
  }

  static la_ssize_t WriteCb(archive*, void* self, const void* data, size_t n) {
    auto* t = static_cast<TarStream*>(self);
    auto st = t->out_.Write(std::string_view(static_cast<const char*>(data), n));
    if (!st) {
      t->write_error_ = st.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  driver::ByteWriter& out_;
  archive* a_;
  std::optional<Error> write_error_;
};

// The generated columns of a table, from DuckDB's own creation statement: the column
// definitions between the outer parentheses that say GENERATED ALWAYS AS (the catalog functions
// show a generated column's expression as its default and mark nothing else).
std::vector<std::string> GeneratedColumns(std::string_view creation) {
  std::vector<std::string> out;
  const size_t open = creation.find('(');
  if (open == std::string_view::npos) return out;
  auto take = [&](std::string_view def) {
    while (!def.empty() && std::isspace(static_cast<unsigned char>(def.front()))) {
      def.remove_prefix(1);
    }
    std::string upper(def);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string name;
    size_t end = 0;
    if (def.starts_with('"')) {
      for (end = 1; end < def.size(); ++end) {
        if (def[end] != '"') {
          name += def[end];
        } else if (end + 1 < def.size() && def[end + 1] == '"') {
          name += '"';
          ++end;
        } else {
          ++end;
          break;
        }
      }
    } else {
      end = def.find_first_of(" \t\n");
      name = std::string(def.substr(0, end));
    }
    if (end != std::string_view::npos &&
        upper.find(" GENERATED ALWAYS AS", end) != std::string::npos) {
      out.push_back(std::move(name));
    }
  };
  int depth = 0;
  char quote = 0;
  size_t from = open + 1;
  for (size_t i = open + 1; i < creation.size(); ++i) {
    const char c = creation[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth-- == 0) {
      take(creation.substr(from, i - from));
      break;
    } else if (c == ',' && depth == 0) {
      take(creation.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

class Session final : public sqlbase::FileEngineSession,
                      public driver::Backupper,
                      public driver::ExportPlanner {
 public:
  // Generated columns take no values: SQL exports and the stash's restoring statements leave
  // them out.
  tessary::Result<driver::ExportPlan> PlanExport(const Context& ctx, const Request& req) override {
    driver::ExportPlan plan;
    plan.omit_columns = GeneratedColumns(TRY(CreationText(ctx, req)));
    return plan;
  }

  Status Backup(const Context& ctx, driver::ByteWriter& out) override {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return Fail(Errorf("temporary folder: {}", ec.message()));
    fs::path dir;
    for (int attempt = 0;; ++attempt) {
      dir = tmp / ("tessary-duckdb-" + RandomHex(8));
      if (::mkdir(dir.c_str(), 0700) == 0) break;
      if (errno != EEXIST || attempt == 9) return Fail(OsError("create", dir.string(), errno));
    }
    struct Remove {
      fs::path dir;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } remove{dir};

    TRY(db().Exec(ctx, "EXPORT DATABASE " + sqlbase::Literal(kDialect, Value::Text(dir.string())) +
                           " (FORMAT PARQUET)"));

    TarStream tar(out);
    std::vector<fs::path> files;
    Status walked = ListFiles(dir, {}, files);
    if (walked) {
      for (const auto& rel : files) {
        if (auto err = ctx.Err()) {
          walked = Fail(*err);
          break;
        }
        walked = tar.AddFile(dir, rel, ctx);
        if (!walked) break;
      }
    }
    Status closed = tar.Close();
    if (!walked) return walked;
    return closed;
  }

  std::string BackupExtension() const override { return "tar"; }

 private:
  sql::DB& db() { return *SQL().db; }
};

}  // namespace

driver::Spec MakeSpec() {
  return {.id = "duckdb",
          .name = "DuckDB",
          .default_port = 0,
          .capabilities = {.sql = true, .local = true, .transactions = true, .backup = true},
          .open = Open};
}

void Register() { driver::Register(MakeSpec()); }

tessary::Result<std::shared_ptr<driver::Session>> Open(const Context&,
                                                       const driver::Connection& conn) {
  auto path = TRY(sqlbase::DatabaseFilePath(conn));
  // The path and the access mode go to DuckDB apart, so a "?" in the path is only a name.
  return sqlbase::EngineSession::Open<Session>(
      TRY(sql::OpenDuckdb({.path = path, .read_only = conn.read_only})), conn);
}

}  // namespace tessary::drivers::duckdb
