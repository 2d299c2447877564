// The service's creation from the data folder, its closing, and the saved-connection file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/timers.h"
#include "internal/database/internal.h"
#include "internal/driver/registry.h"

namespace tessary::database {

const Error kConnectionDisconnected =
    Error::Sentinel("connection is disconnected; reconnect to continue");
const Error& QueryCancelled() {
  // Made on first use: kCanceled, which it wraps, lives in another file.
  static const Error cancelled = Error::WrapWithMessage(kCanceled, "the query was cancelled");
  return cancelled;
}
const Error& ExportCancelled() {
  static const Error cancelled = Error::WrapWithMessage(kCanceled, "the export was cancelled");
  return cancelled;
}

namespace {

constexpr char kConnectionsFile[] = "connections.json";
constexpr char kSettingsFile[] = "settings.json";
constexpr int64_t kMinStashMinutes = 1;
constexpr int64_t kMaxStashMinutes = 1440;

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

bool EnvIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes path when it is a regular file (links followed) last modified longer ago than max_age,
// or whatever its age without one.
void RemoveStale(const std::filesystem::path& path,
                 std::optional<std::chrono::seconds> max_age = std::nullopt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (max_age && std::chrono::system_clock::now() - modified <= *max_age) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a link goes, its target stays
}

// The names in dir, as listed from the folder itself; none when it cannot be read.
std::vector<std::string> ListNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

Service::Service(std::string dir, std::shared_ptr<Vault> vault, const driver::Registry& engines,
                 Clock& clock)
    : dir_(std::move(dir)),
      vault_(std::move(vault)),
      engines_(engines),
      clock_(clock),
      timers_(std::make_unique<TimerQueue>(clock)),
      tasks_(std::make_unique<TaskGroup>()) {}

Service::~Service() { Close(); }

Result<std::unique_ptr<Service>> Service::New(std::string dir, std::shared_ptr<Vault> vault,
                                              ServiceOptions options) {
  TRY(MakeDirs(dir));
  // A folder made by an older build, or by hand, may be open to others.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  const driver::Registry& engines = options.engines ? *options.engines : driver::Engines();
  Clock& clock = options.clock ? *options.clock : SystemClock::Instance();
  std::unique_ptr<Service> s(new Service(std::move(dir), std::move(vault), engines, clock));
  s->wall_clock_ = options.wall_clock;
  if (!s->wall_clock_) s->wall_clock_ = [] { return ZonedTime{NowUnixNanos(), 0}; };
  TRY(s->LoadSettings());
  TRY(s->LoadConnections());
  s->sample_enabled_ = EnvIsOne("TESSARY_SAMPLE") || EnvIsOne("TESSARY_DEMO_ONLY");
  if (s->sample_enabled_) TRY(s->Seed());
  s->RemoveStaleFiles();
  return s;
}

Status Service::LoadSettings() {
  auto text = ReadFile(Join(dir_, kSettingsFile));
  if (!text) return {};  // unreadable settings are no failure
  auto j = TRY(ParseJson(*text));
  settings_ = TRY(Settings::FromJson(j));
  // Out-of-range minutes would overflow the expiry arithmetic.
  settings_.stash_minutes = std::clamp(settings_.stash_minutes, kMinStashMinutes, kMaxStashMinutes);
  return {};
}

Status Service::LoadConnections() {
  auto text = ReadFile(Join(dir_, kConnectionsFile));
  if (!text) {
    if (Is(text.error(), kNotExist)) return {};
    return Fail(text.error());
  }
  auto j = TRY(ParseJson(*text));
  if (j.is_null()) return {};
  if (!j.is_array()) {
    return Fail(Error::WrapWithMessage(
        kInvalidJson, fmt::format("invalid JSON: cannot read {} into a list of Connection",
                                  j.is_object() ? "object" : "a value")));
  }
  for (const auto& item : j) {
    auto conn = TRY(driver::Connection::FromJson(item));
    // Secrets never live in the file; a hand-edited one is not taken in.
    conn.password.clear();
    conn.ssh.password.clear();
    conn.ssh.passphrase.clear();
    connections_.push_back(ConnectionDefaults(std::move(conn)));
  }
  return {};
}

void Service::RemoveStaleFiles() {
  using namespace std::chrono_literals;
  const std::filesystem::path dir(dir_);
  // What a write cut short left behind; nothing writes them before start-up ends.
  for (const char* name : {kConnectionsFile, kSettingsFile}) {
    const auto tmp = dir / (std::string(name) + ".tmp");
    std::error_code ec;
    auto kind = std::filesystem::symlink_status(tmp, ec).type();
    if (kind == std::filesystem::file_type::regular ||
        kind == std::filesystem::file_type::symlink) {
      std::filesystem::remove(tmp, ec);
    }
  }
  for (const auto& name : ListNames(dir)) {
    // An export's file outlives its program only when the program was cut short: whatever its
    // age, it goes unless a running program (another window on this folder) keeps it.
    if (name.starts_with("export-") && AllDigits(std::string_view(name).substr(7)) &&
        !SpoolInUse(dir / name)) {
      RemoveStale(dir / name);
    }
  }
  for (const auto& name : ListNames(dir / "backups")) {
    if (name.ends_with(".gz.partial")) RemoveStale(dir / "backups" / name, 24h);
  }
}

void Service::Close() {
  std::vector<CancelFunc> cancels;
  std::vector<std::shared_ptr<detail::KeptSession>> kept;
  {
    std::error_code ec;
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stash_.clear();
    stash_bytes_ = 0;
    for (auto& [id, t] : tracked_) cancels.push_back(t->cancel);
    for (auto& [id, job] : backups_) cancels.push_back(job->cancel);
    for (auto& [id, stream] : query_streams_) cancels.push_back(stream->cancel);
    for (auto& [id, job] : exports_) {
      cancels.push_back(job->cancel);
      // Nothing can save a finished export once the service is gone.
      if (job->view.state == "completed") std::filesystem::remove(job->path, ec);
    }
    for (auto& [id, k] : sessions_) kept.push_back(std::move(k));
    sessions_.clear();
  }
  for (auto& cancel : cancels) cancel();
  detail::Retire(kept, Error::WrapWithMessage(kCanceled, "application is shutting down"));
  // The stream tasks end as cancelled and arm their last timers; then the timers stop.
  tasks_->Close();
  timers_->Close();
}

Settings Service::CurrentSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

std::vector<driver::Connection> Service::Connections() const {
  std::lock_guard lock(mu_);
  std::vector<driver::Connection> out;
  out.reserve(connections_.size() + 1);
  if (sample_enabled_) {
    driver::Connection sample;
    sample.id = kSampleId;
    sample.name = kSampleName;
    sample.driver = "sqlite";
    sample.database = kSampleFile;
    sample.ssl = "disable";
    sample.environment = "demo";
    sample.color = "#008438";
    out.push_back(std::move(sample));
  }
  for (const auto& c : connections_) {
    out.push_back(c);
    if (out.back().color.empty()) out.back().color = DefaultColor(c.environment);
  }
  return out;
}

Result<driver::Connection> Service::Config(std::string_view id) const {
  std::lock_guard lock(mu_);
  return ConfigLocked(id);
}

Result<driver::Connection> Service::ConfigLocked(std::string_view id) const {
  if (id == kSampleId && sample_enabled_) {
    driver::Connection sample;
    sample.id = kSampleId;
    sample.driver = "sqlite";
    sample.database = Join(dir_, kSampleFile);
    return sample;
  }
  for (const auto& c : connections_) {
    if (c.id == id) return c;
  }
  return Fail("connection not found");
}

std::string Service::ConnectionsText(const std::vector<driver::Connection>& connections) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : connections) list.push_back(c.ToJson());
  return WriteJsonIndented(list);
}

Status Service::WriteConnections(std::string_view text) {
  return WriteFileAtomic(Join(dir_, kConnectionsFile), text);
}

}  // namespace tessary::database
