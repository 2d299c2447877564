// Exports of a 1,000,000-row, five-column SQLite table, side by side with the sqlite3 shell on the
// same file, each writing a file in the same folder:
// - CSV against `sqlite3 -csv -header`, JSON against `sqlite3 -json`, SQL against `.dump`, XLSX
//   against `sqlite3 -csv -header | gzip -6`;
// - the encoder alone over the session's stream against a whole job from start to "completed";
// - the job's resident memory growth (peak during the job over the resident size before it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/database/database.h"
#include "internal/database/export.h"
#include "internal/database/memory_vault.h"
#include "internal/driver/driver.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

constexpr int kRows = 1'000'000;
const char* const kFormats[] = {"csv", "json", "sql", "xlsx"};

const fs::path& Folder() {
  static const fs::path dir = [] {
    std::string d = (fs::temp_directory_path() / "exportbench-XXXXXX").string();
    if (!mkdtemp(d.data())) std::abort();
    std::atexit([] { fs::remove_all(Folder()); });
    return fs::path(d);
  }();
  return dir;
}

const std::string& File() {
  static const std::string path = [] {
    std::string file = (Folder() / "rows.db").string();
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    const std::string fill =
        "CREATE TABLE t(i INTEGER PRIMARY KEY, r REAL, s TEXT, b BLOB, n INTEGER);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kRows) +
        ") INSERT INTO t SELECT x, x * 0.25, 'customer-' || x, randomblob(8), "
        "CASE WHEN x % 10 THEN x * 7 END FROM c;";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    return file;
  }();
  return path;
}

void Shell(benchmark::State& state) {
  const std::string format = kFormats[state.range(0)];
  const std::string out = (Folder() / ("shell." + format)).string();
  const std::string db = "'" + File() + "'";
  std::string command;
  if (format == "csv") command = "sqlite3 -csv -header " + db + " 'SELECT * FROM t' >" + out;
  if (format == "json") command = "sqlite3 -json " + db + " 'SELECT * FROM t' >" + out;
  if (format == "sql") command = "sqlite3 " + db + " '.dump t' >" + out;
  if (format == "xlsx") {
    command = "sqlite3 -csv -header " + db + " 'SELECT * FROM t' | gzip -6 >" + out;
  }
  state.SetLabel(format);
  // Each run writes a new file and removes it, as a job does.
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    fs::remove(out);
  }
}

// A buffered file, as the job's own writer is.
class FileOut final : public driver::ByteWriter {
 public:
  explicit FileOut(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    std::setvbuf(f_, nullptr, _IOFBF, 64 << 10);
  }
  ~FileOut() override { std::fclose(f_); }
  Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return Fail("short write");
    return {};
  }

 private:
  std::FILE* f_;
};

driver::Connection Conn() {
  driver::Connection c;
  c.id = "bench";
  c.name = "bench";
  c.driver = "sqlite";
  c.database = File();
  return c;
}

driver::Request Table() {
  driver::Request r;
  r.id = "bench";
  r.schema = "main";
  r.table = "t";
  r.page_size = 1000;
  return r;
}

void Encoder(benchmark::State& state) {
  const std::string format = kFormats[state.range(0)];
  auto session = drivers::sqlite::Open(Context::Background(), Conn());
  if (!session) std::abort();
  const std::string out = (Folder() / ("encoder." + format)).string();
  state.SetLabel(format);
  for (auto _ : state) {
    {
      FileOut file(out);
      database::ExportEncoder encoder(file, format, "sqlite", "\"main\".\"t\"");
      bool started = false;
      Status st = (*session)->Stream(
          Context::Background(), Table(),
          [&](const std::vector<driver::Column>& columns, const Row& row) -> Status {
            if (!started) {
              started = true;
              TRY(encoder.Start(columns));
            }
            if (!row) return {};
            return encoder.Row(*row);
          });
      Status closed = encoder.Close();
      if (!st || !closed || encoder.Rows() != kRows) state.SkipWithError("encoder failed");
    }
    fs::remove(out);
  }
  (void)(*session)->Close(Context::Background());
}

int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atoll(line.c_str() + std::strlen(key));
  }
  return 0;
}

void Job(benchmark::State& state) {
  const std::string format = kFormats[state.range(0)];
  auto engines = std::make_unique<driver::Registry>();
  engines->Register(drivers::sqlite::MakeSpec());
  const fs::path data = Folder() / ("data-" + format);
  fs::create_directories(data);
  auto service = database::Service::New(data.string(), std::make_shared<database::MemoryVault>(),
                                        database::ServiceOptions{engines.get()});
  if (!service) std::abort();
  driver::Connection c = Conn();
  c.id.clear();
  auto saved = (*service)->Save(Context::Background(), c);
  if (!saved) std::abort();
  database::ExportRequest req;
  req.req = Table();
  req.req.id = saved->id;
  req.format = format;
  req.structure = req.data = format == "sql";
  state.SetLabel(format);
  int64_t growth = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    const int64_t before = StatusKiB("VmRSS:");
    auto job = (*service)->StartExport(req);
    if (!job) {
      state.SkipWithError(job.error().Message().c_str());
      break;
    }
    for (;;) {
      auto now = (*service)->ExportStatus(job->id);
      if (!now || now->state != "running") {
        if (!now || now->state != "completed") state.SkipWithError("job failed");
        break;
      }
      // Polled as the page does, though far more often; a tight poll would take a core from
      // the job on a loaded machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    growth = std::max(growth, StatusKiB("VmHWM:") - before);
    (*service)->RemoveExport(job->id);
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  (*service)->Close();
}

BENCHMARK(Shell)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(Encoder)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(Job)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
