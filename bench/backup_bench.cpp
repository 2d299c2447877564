// Backups against the tools alone, on the PostgreSQL, MariaDB and S3 test servers
// (tests/servers/*.sh, their variables exported), each pair side by side in one run:
//   LocalPhase/<engine>   the service's backup to a local gzip file  vs  tool | gzip -6 > f; sync
//   Dump/<engine>         BackupCommand into a discarding writer     vs  tool > /dev/null
//   Upload100MiB/16       the S3 client's multipart upload           vs  one curl -T PUT, unsigned,
//                                                                        and the same multipart
//                                                                        upload done by curl
//   Upload100MiB/128      the S3 client's one PUT, payload signed    vs  openssl dgst, then one
//                                                                        curl -T PUT, that hash
// On a shared machine the load drifts within a run; interleaved repetitions keep each pair
// under the same load:
//   backup_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/ids.h"
#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/driver/registry.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/sqlbase/dump.h"
#include "internal/platform/s3/s3.h"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

// An unset or empty variable ends the process, so a run never measures against a half-configured
// server.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    fprintf(stderr,
            "%s is not set: start the servers of tests/servers and export their variables\n", name);
    std::exit(1);
  }
  return v;
}

// Any nonzero shell status ends the run. The baselines time the whole shell pipeline this starts.
void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// mkdtemp fills in the XXXXXX of tmpl in place. The directory is made on first use and removed
// with everything in it at exit.
const fs::path& Folder() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tessary-backup-bench-XXXXXX").string();
    fs::path p = ::mkdtemp(tmpl.data());
    std::atexit([] { fs::remove_all(Folder()); });
    return p;
  }();
  return dir;
}

struct Engine {
  driver::Connection conn;
  // The tool's command without redirection. Each baseline appends its own destination, such as "|
  // gzip" or "> /dev/null".
  std::string tool_command;  // the tool alone, output to stdout
};

// -X skips the user's psqlrc and -q quiets output. The command connects to the given database.
std::string PsqlCommand(const std::string& db) {
  return "PGPASSWORD='" + Env("TESSARY_TEST_PG_PASSWORD") + "' psql -X -q -h " +
         Env("TESSARY_TEST_PG_HOST") + " -p " + Env("TESSARY_TEST_PG_PORT") + " -U " +
         Env("TESSARY_TEST_PG_USER") + " -d " + db;
}

std::string MariadbCommand() {
  return "MYSQL_PWD='" + Env("TESSARY_TEST_MYSQL_PASSWORD") + "' mariadb --skip-ssl -h " +
         Env("TESSARY_TEST_MYSQL_HOST") + " -P " + Env("TESSARY_TEST_MYSQL_PORT") + " -u " +
         Env("TESSARY_TEST_MYSQL_USER");
}

// A database of 1,000,000 rows, made once per engine and dropped at exit.
const Engine& Postgres() {
  // The process id in the name keeps parallel runs apart. db is static so the capture-less atexit
  // lambda can reach it.
  static const Engine e = [] {
    static const std::string db = "bench_backup_" + std::to_string(getpid());
    // The database is created from the "tessary" database, then filled with 1,000,000 rows from
    // inside it.
    Run(PsqlCommand("tessary") + " -c 'CREATE DATABASE " + db + "'");
    Run(PsqlCommand(db) +
        " -c \"CREATE TABLE t(i int8, r float8, s text); INSERT INTO t SELECT "
        "x, x * 0.5, md5(x::text) FROM generate_series(1, 1000000) x\"");
    // WITH (FORCE) ends any remaining connections before dropping. Its status is ignored because
    // the run is already ending.
    std::atexit([] {
      (void)std::system(
          (PsqlCommand("tessary") + " -c 'DROP DATABASE " + db + " WITH (FORCE)'").c_str());
    });
    Engine out;
    out.conn.driver = "postgres";
    out.conn.host = Env("TESSARY_TEST_PG_HOST");
    out.conn.port = std::atoi(Env("TESSARY_TEST_PG_PORT").c_str());
    out.conn.username = Env("TESSARY_TEST_PG_USER");
    out.conn.password = Env("TESSARY_TEST_PG_PASSWORD");
    out.conn.database = db;
    out.conn.ssl = "disable";
    out.conn.name = "bench";
    // pg_dump in plain format addresses the same host, port, user and database as conn, with
    // sslmode=disable matching conn.ssl.
    out.tool_command = "PGPASSWORD='" + out.conn.password +
                       "' pg_dump --format=plain --no-password --dbname='postgresql://" +
                       out.conn.username + "@" + out.conn.host + ":" +
                       std::to_string(out.conn.port) + "/" + db + "?sslmode=disable'";
    return out;
  }();
  return e;
}

const Engine& Mariadb() {
  static const Engine e = [] {
    static const std::string db = "bench_backup_" + std::to_string(getpid());
    // One client call creates, selects and fills the database. seq_1_to_1000000 supplies the
    // 1,000,000 rows.
    Run(MariadbCommand() + " -e \"CREATE DATABASE " + db + "; USE " + db +
        "; CREATE TABLE t(i bigint, r double, s text); INSERT INTO t SELECT seq, seq * 0.5, "
        "md5(seq) FROM seq_1_to_1000000\"");
    std::atexit(
        [] { (void)std::system((MariadbCommand() + " -e 'DROP DATABASE " + db + "'").c_str()); });
    Engine out;
    out.conn.driver = "mysql";
    out.conn.host = Env("TESSARY_TEST_MYSQL_HOST");
    out.conn.port = std::atoi(Env("TESSARY_TEST_MYSQL_PORT").c_str());
    out.conn.username = Env("TESSARY_TEST_MYSQL_USER");
    out.conn.password = Env("TESSARY_TEST_MYSQL_PASSWORD");
    out.conn.database = db;
    out.conn.ssl = "disable";
    out.conn.name = "bench";
    // The credentials go into an option file in Folder rather than onto the command line. The file
    // is removed with Folder at exit.
    std::ofstream(Folder() / "my.cnf")
        << "[client]\nuser=" << out.conn.username << "\npassword=" << out.conn.password
        << "\nhost=" << out.conn.host << "\nport=" << out.conn.port << "\nprotocol=TCP\nskip-ssl\n";
    out.tool_command = "mysqldump --defaults-extra-file=" + (Folder() / "my.cnf").string() +
                       " --lock-all-tables --quick --routines --events --triggers --hex-blob "
                       "--databases -- " +
                       db;
    return out;
  }();
  return e;
}

// 0 selects PostgreSQL and any other value selects MariaDB. The first call for each engine creates
// and fills its database.
const Engine& Of(int64_t which) { return which == 0 ? Postgres() : Mariadb(); }

// The service with one saved connection, made once per engine.
struct Backups {
  std::unique_ptr<database::Service> service;
  std::string id;
};
// which indexes a two-element array, so it must be 0 or 1. Each engine gets its own service and
// data directory (data0, data1), built on first use and kept for the rest of the run.
Backups& ServiceFor(int64_t which) {
  static Backups made[2];
  Backups& b = made[which];
  if (!b.service) {
    static driver::Registry engines;
    // The registry is shared by both services. This initializer registers both drivers exactly
    // once, whichever engine comes first.
    static bool registered = [] {
      engines.Register(drivers::postgres::MakeSpec());
      engines.Register(drivers::mysql::MakeSpec());
      return true;
    }();
    (void)registered;
    auto dir = Folder() / ("data" + std::to_string(which));
    auto s = database::Service::New(dir.string(), std::make_shared<database::MemoryVault>(),
                                    database::ServiceOptions{&engines});
    if (!s) std::exit(1);
    b.service = std::move(*s);
    // Saving the engine's connection yields the id that every backup request names.
    auto saved = b.service->Save(Context::Background(), Of(which).conn);
    if (!saved) {
      fprintf(stderr, "save: %s\n", saved.error().Message().c_str());
      std::exit(1);
    }
    b.id = saved->id;
  }
  return b;
}

// StartBackup returns at once. The loop polls every millisecond until the job leaves "backing-up",
// so each iteration can overrun the real finish by about a millisecond. Only "saved" counts as
// success; any other state skips with the job's error.
void LocalPhase(benchmark::State& state) {
  Backups& b = ServiceFor(state.range(0));
  database::BackupRequest req;
  req.id = b.id;
  req.local_only = true;
  req.directory = (Folder() / "out").string();
  for (auto _ : state) {
    auto job = b.service->StartBackup(req);
    if (!job) {
      state.SkipWithError(job.error().Message().c_str());
      return;
    }
    database::BackupJob done;
    for (;;) {
      done = *b.service->BackupStatus(job->id);
      if (done.state != "backing-up") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done.state != "saved") {
      state.SkipWithError(done.error.c_str());
      return;
    }
    // The finished file is deleted outside the timing, so the next backup starts without it and
    // the deletion costs nothing.
    state.PauseTiming();
    fs::remove(done.path);
    state.ResumeTiming();
  }
}

void LocalPhaseBaseline(benchmark::State& state) {
  const Engine& e = Of(state.range(0));
  const std::string out = (Folder() / "baseline.sql.gz").string();
  // The same output file is overwritten each iteration. sync flushes it, so writing it to disk
  // falls inside the time.
  for (auto _ : state) Run(e.tool_command + " | gzip -6 > '" + out + "' && sync '" + out + "'");
}

// Accepts every write and only counts bytes, so Dump measures producing the dump, not storing it.
struct Discard final : driver::ByteWriter {
  int64_t bytes = 0;
  Status Write(std::string_view d) override {
    bytes += static_cast<int64_t>(d.size());
    return {};
  }
};

// A fresh Discard per iteration. BackupCommand connects with the engine's connection itself.
void Dump(benchmark::State& state) {
  const Engine& e = Of(state.range(0));
  for (auto _ : state) {
    Discard out;
    auto st = sqlbase::BackupCommand(Context::Background(), out, e.conn);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
}

void DumpBaseline(benchmark::State& state) {
  const Engine& e = Of(state.range(0));
  // The tool's output is discarded by the shell, matching Dump's discarding writer.
  for (auto _ : state) Run(e.tool_command + " > /dev/null");
}

// 100 MiB of random bytes, written once on first use. All three upload benchmarks send this same
// file.
const std::string& UploadFile() {
  static const std::string path = [] {
    std::string p = (Folder() / "upload.bin").string();
    std::ofstream(p, std::ios::binary) << SecureRandomBytes(100 * 1024 * 1024);
    return p;
  }();
  return path;
}

// range(0): the part size in MiB; 16 is the service's multipart upload, 128 one signed PUT.
void Upload100MiB(benchmark::State& state) {
  platform::s3::Config config;
  config.region = Env("TESSARY_TEST_S3_REGION");
  config.endpoint = Env("TESSARY_TEST_S3_ENDPOINT");
  config.credentials = platform::s3::Credentials{Env("TESSARY_TEST_S3_ACCESS_KEY"),
                                                 Env("TESSARY_TEST_S3_SECRET_KEY"), ""};
  int64_t seen = 0;
  // The callback keeps the highest progress value reported.
  config.body_progress = [&](const std::string&, int64_t p) { seen = std::max(seen, p); };
  for (auto _ : state) {
    // The part size is range(0) MiB. With 16, the 100 MiB file goes up as 7 parts (six of 16 MiB
    // and one of 4 MiB). With 128 the part is larger than the file, so the upload is one PUT.
    auto st =
        platform::s3::Upload(Context::Background(), config,
                             {Env("TESSARY_TEST_S3_BUCKET"), "bench/managed.bin",
                              "application/gzip", UploadFile(), state.range(0) * 1024 * 1024});
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  // 100 MiB per iteration gives the throughput column.
  state.SetBytesProcessed(state.iterations() * 100 * 1024 * 1024);
}

// One curl -T PUT; range(0) 0: with an unsigned payload, 1: with the payload's SHA-256 (from
// openssl dgst first, which uses the same digest code as ours) signed, as every request of ours
// is.
void Upload100MiBBaseline(benchmark::State& state) {
  // With 1, the hash is a shell command substitution inside the timed command, so hashing counts.
  // openssl -r prints the hex digest first, and cut keeps its 64 characters.
  const std::string hash = state.range(0) == 0
                               ? "UNSIGNED-PAYLOAD"
                               : "$(openssl dgst -sha256 -r '" + UploadFile() + "' | cut -c1-64)";
  // curl signs the request itself with --aws-sigv4. -f makes an HTTP error a nonzero status, which
  // ends the run through Run.
  const std::string cmd =
      "curl -sS -f -o /dev/null --aws-sigv4 'aws:amz:" + Env("TESSARY_TEST_S3_REGION") +
      ":s3' --user '" + Env("TESSARY_TEST_S3_ACCESS_KEY") + ":" +
      Env("TESSARY_TEST_S3_SECRET_KEY") + "' -H \"x-amz-content-sha256: " + hash + "\" -T '" +
      UploadFile() + "' '" + Env("TESSARY_TEST_S3_ENDPOINT") + "/" + Env("TESSARY_TEST_S3_BUCKET") +
      "/bench/curl.bin'";
  for (auto _ : state) Run(cmd);
  state.SetBytesProcessed(state.iterations() * 100 * 1024 * 1024);
}

// The same multipart upload done by curl (s3_multipart_curl.sh): the file cut into 16 MiB part
// files beforehand, three parts in flight, each payload hash signed.
void Upload100MiBMultipartBaseline(benchmark::State& state) {
  // The parts are cut once, outside any timing. The loop keeps going while a read fills the buffer
  // or leaves a partial last chunk (gcount > 0), so 100 MiB yields part-1 through part-7, the last
  // one 4 MiB.
  static const std::string parts = [] {
    fs::path dir = Folder() / "parts";
    fs::create_directories(dir);
    std::ifstream in(UploadFile(), std::ios::binary);
    std::string chunk(16 * 1024 * 1024, '\0');
    for (int n = 1;
         in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0;
         ++n) {
      std::ofstream(dir / ("part-" + std::to_string(n)), std::ios::binary)
          .write(chunk.data(), in.gcount());
    }
    return dir.string();
  }();
  // TESSARY_BENCH_DIR must be defined at compile time. The script receives the object URL, region,
  // credentials, the parts folder and 3 as the number of parts in flight.
  const std::string cmd = std::string("bash '") + TESSARY_BENCH_DIR + "/s3_multipart_curl.sh' '" +
                          Env("TESSARY_TEST_S3_ENDPOINT") + "/" + Env("TESSARY_TEST_S3_BUCKET") +
                          "/bench/curl-multipart.bin' '" + Env("TESSARY_TEST_S3_REGION") + "' '" +
                          Env("TESSARY_TEST_S3_ACCESS_KEY") + ":" +
                          Env("TESSARY_TEST_S3_SECRET_KEY") + "' '" + parts + "' 3";
  for (auto _ : state) Run(cmd);
  state.SetBytesProcessed(state.iterations() * 100 * 1024 * 1024);
}

// 0: PostgreSQL, 1: MariaDB.
BENCHMARK(LocalPhase)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is used because the work runs in child processes, whose CPU time this process's clock
// does not see.
BENCHMARK(LocalPhaseBaseline)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Dump)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DumpBaseline)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// 16 exercises the multipart upload and 128 the single signed PUT.
BENCHMARK(Upload100MiB)
    ->Arg(16)
    ->Arg(128)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Upload100MiBBaseline)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Upload100MiBMultipartBaseline)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The library's main parses flags such as the interleaving options and runs every benchmark
// registered above.
BENCHMARK_MAIN();
