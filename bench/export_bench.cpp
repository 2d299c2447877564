// Exports of a 1,000,000-row, five-column SQLite table, side by side with the sqlite3 shell on the
// same file, each writing a file in the same folder:
// - CSV against `sqlite3 -csv -header`, JSON against `sqlite3 -json`, SQL against `.dump`, XLSX
//   against `sqlite3 -csv -header | gzip -6`;
// - the encoder alone over the session's stream against a whole job from start to "completed";
// - the job's resident memory growth (peak during the job over the resident size before it).
// Each round of a format runs the shell, the encoder and the job one after the other, so that the
// three see the same machine load; the ratios divide the fastest run of each over the rounds (the
// one least disturbed by other work on the machine).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1'000'000;
const char* const kFormats[] = {"csv", "json", "sql", "xlsx"};
// The encoder's limit against the shell, by format; the job's against the encoder alone; the
// job's resident memory growth.
const double kShellLimit[] = {1.25, 1.5, 1.25, 2.5};
constexpr double kJobLimit = 1.1;
constexpr double kGrowthLimitMiB = 16;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

std::string ShellCommand(const std::string& format, const std::string& out) {
  const std::string db = "'" + File() + "'";
  if (format == "csv") return "sqlite3 -csv -header " + db + " 'SELECT * FROM t' >" + out;
  if (format == "json") return "sqlite3 -json " + db + " 'SELECT * FROM t' >" + out;
  if (format == "sql") return "sqlite3 " + db + " '.dump t' >" + out;
  return "sqlite3 -csv -header " + db + " 'SELECT * FROM t' | gzip -6 >" + out;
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

int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atoll(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The encoder over the session's stream, into a file of its own.
Status RunEncoder(driver::Session& session, const std::string& format, const std::string& out) {
  FileOut file(out);
  database::ExportEncoder encoder(file, format, "sqlite", "\"main\".\"t\"");
  bool started = false;
  Status st =
      session.Stream(Context::Background(), Table(),
                     [&](const std::vector<driver::Column>& columns, const Row& row) -> Status {
                       if (!started) {
                         started = true;
                         TRY(encoder.Start(columns));
                       }
                       if (!row) return {};
                       return encoder.Row(*row);
                     });
  Status closed = encoder.Close();
  TRY(st);
  TRY(closed);
  if (encoder.Rows() != kRows) return Fail("rows missing");
  return {};
}

// A whole job, from StartExport to "completed"; peak_kib receives the resident growth.
Status RunJob(database::Service& service, const database::ExportRequest& req, int64_t& peak_kib) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const int64_t before = StatusKiB("VmRSS:");
  auto job = TRY(service.StartExport(req));
  Status outcome;
  for (;;) {
    auto now = service.ExportStatus(job.id);
    if (!now) return Fail(now.error());
    if (now->state != "running") {
      if (now->state != "completed") outcome = Fail("job failed: " + now->error);
      break;
    }
    // Polled as the page does, though far more often; a tight poll would take a core from
    // the job on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  peak_kib = StatusKiB("VmHWM:") - before;
  service.RemoveExport(job.id);
  return outcome;
}

struct Best {
  double shell = 0, encoder = 0, job = 0;  // fastest run, ms; 0 when none ran
  double growth_mib = 0;                   // largest growth
} g_best[std::size(kFormats)];

void Keep(double& best, double ms) {
  if (best == 0 || ms < best) best = ms;
}

void Export(benchmark::State& state) {
  const std::size_t f = static_cast<std::size_t>(state.range(0));
  const std::string format = kFormats[f];
  Best& best = g_best[f];
  state.SetLabel(format);

  auto session = drivers::sqlite::Open(Context::Background(), Conn());
  if (!session) std::abort();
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

  const std::string shell_out = (Folder() / ("shell." + format)).string();
  const std::string encoder_out = (Folder() / ("encoder." + format)).string();
  const std::string command = ShellCommand(format, shell_out);
  // Each run writes a new file and removes it, as a job does.
  for (auto _ : state) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    Keep(best.shell, MillisSince(start));
    fs::remove(shell_out);

    start = Clock::now();
    if (auto st = RunEncoder(**session, format, encoder_out); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    Keep(best.encoder, MillisSince(start));
    fs::remove(encoder_out);

    int64_t growth_kib = 0;
    start = Clock::now();
    if (auto st = RunJob(**service, req, growth_kib); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    Keep(best.job, MillisSince(start));
    best.growth_mib = std::max(best.growth_mib, static_cast<double>(growth_kib) / 1024.0);
  }
  state.counters["shell_ms"] = best.shell;
  state.counters["encoder_ms"] = best.encoder;
  state.counters["job_ms"] = best.job;
  state.counters["rss_growth_MiB"] = best.growth_mib;
  (void)(*session)->Close(Context::Background());
  (*service)->Close();
}

void Register() {
  for (std::size_t f = 0; f < std::size(kFormats); ++f) {
    // A workbook round takes far longer; three rounds are enough to find a quiet one.
    const int rounds = std::string(kFormats[f]) == "xlsx" ? 3 : 5;
    benchmark::RegisterBenchmark("Export", Export)
        ->Arg(static_cast<int64_t>(f))
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

const char* Verdict(bool ok) { return ok ? "ok" : "OVER"; }

void Summary() {
  std::printf("\nfastest runs (ms) and ratios, limits in brackets\n");
  std::printf("%-5s %8s %8s %8s  %-20s %-18s %-16s\n", "", "shell", "encoder", "job",
              "encoder/shell", "job/encoder", "growth MiB");
  for (std::size_t f = 0; f < std::size(kFormats); ++f) {
    const Best& b = g_best[f];
    if (b.shell == 0 || b.encoder == 0 || b.job == 0) continue;
    const double enc = b.encoder / b.shell, job = b.job / b.encoder;
    std::printf("%-5s %8.0f %8.0f %8.0f  %5.2f (%.2f) %-6s %5.2f (%.1f) %-6s %5.1f (%.0f) %s\n",
                kFormats[f], b.shell, b.encoder, b.job, enc, kShellLimit[f],
                Verdict(enc <= kShellLimit[f]), job, kJobLimit, Verdict(job <= kJobLimit),
                b.growth_mib, kGrowthLimitMiB, Verdict(b.growth_mib <= kGrowthLimitMiB));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  return 0;
}
