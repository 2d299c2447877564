/*
 * Keeps the process-wide table of database engines and the small helpers engines share. Register
 * checks and adds a Spec under a reader–writer lock and aborts the program on a bad or duplicate
 * entry. Get and List hand out copies under the shared lock, so callers may change what they
 * receive. ExpandHome cleans paths lexically through CleanPath, a stash recorder rides in a
 * Context under one private key, and partial-commit data hangs off an Error as its detail.
 */
#include "internal/driver/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/files.h"

namespace tessary::driver {

namespace {

// The message is flushed before abort, because abort skips the normal stream cleanup that would
// otherwise write it out.
[[noreturn]] void RegistrationFault(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The single key under which WithStash stores the recorder and Stash finds it.
const ContextKey<StashRecorder> kStashKey;

// Lexical cleaning: repeated slashes, "." steps and ".." steps with the folder before them go.
std::string CleanPath(std::string_view path) {
  // A rooted path keeps its slash and drops ".." at the root, so "/../etc" cleans to "/etc"; a
  // relative path keeps its leading ".." steps, so "../a" stays.
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Running up to size() lets the last part be taken, whether it follows the final slash or is the
  // whole path; "a//b/" yields a and b.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real folder, never an earlier kept "..", so "../../a" stays as it
      // is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // When nothing is left, as for "" or "a/..", the result is the current folder.
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

void Registry::Register(Spec engine_spec) {
  if (engine_spec.id.empty() || !engine_spec.open) RegistrationFault("invalid database driver");
  std::unique_lock lock(mu_);
  if (specs_.contains(engine_spec.id))
    RegistrationFault("duplicate database driver: " + engine_spec.id);
  // The id is copied before the spec is moved, so the map key never comes from a moved-from spec.
  std::string id = engine_spec.id;
  specs_.emplace(std::move(id), std::move(engine_spec));
}

tessary::Result<Spec> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = specs_.find(id);
  if (it == specs_.end()) return Fail(Errorf("unsupported database driver: {}", id));
  return it->second;
}

std::vector<Spec> Registry::List() const {
  std::vector<Spec> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(specs_.size());
    for (const auto& [id, engine_spec] : specs_) out.push_back(engine_spec);
  }
  // The sort runs on the private copy after the lock is released, so readers do not hold it
  // through the sort.
  std::sort(out.begin(), out.end(), [](const Spec& a, const Spec& b) { return a.name < b.name; });
  return out;
}

Registry& Engines() {
  static Registry* registry = new Registry();  // never destroyed: sessions may outlive main
  return *registry;
}

std::optional<TLSSettings> TLS(const Connection& conn) {
  if (conn.ssl.empty() || conn.ssl == "disable") return std::nullopt;
  TLSSettings t;
  t.server_name = conn.server_name.empty() ? conn.host : conn.server_name;
  t.verify = conn.ssl != "require";
  return t;
}

std::string ExpandHome(std::string_view path) {
  if (path.size() < 2 || !path.starts_with("~/")) return std::string(path);
  std::string_view rest = path.substr(2);
  std::string home = HomeFolder();
  // With no home folder, rest is cleaned alone, and "~/" then gives ".".
  if (home.empty()) return CleanPath(rest);
  return CleanPath(home + "/" + std::string(rest));
}

Context WithStash(const Context& ctx, StashRecorder recorder) {
  return ctx.WithValue(kStashKey, std::make_shared<StashRecorder>(std::move(recorder)));
}

StashRecorder Stash(const Context& ctx) {
  auto recorder = ctx.Value(kStashKey);
  if (!recorder || !*recorder) return {};
  return *recorder;
}

Error MakePartialCommitError(int64_t affected, std::vector<std::string> completed_keys,
                             const Error& cause) {
  // Wrapping with the cause's own message leaves Message unchanged while the cause stays
  // reachable.
  Error err = Error::WrapWithMessage(cause, cause.Message());
  err.SetDetail(std::make_shared<const PartialCommitError>(
      PartialCommitError{affected, std::move(completed_keys)}));
  return err;
}

std::shared_ptr<const PartialCommitError> AsPartialCommit(const Error& err) {
  return err.Detail<PartialCommitError>();
}

std::string ServerAddress(const Connection& conn) {
  std::string host = conn.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(conn.port);
}

}  // namespace tessary::driver
