// The update check: fetch the release manifest over HTTPS, check the entry for this system and
// compare versions. Nothing is downloaded or installed; the download address is only offered.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record_json.h"
#include "internal/base/timetext.h"

namespace tessary::updates {

// Settings of the build (empty unless the build sets them): the https address of the release
// manifest, and the https origin every download must come from.
extern const std::string_view releaseManifestURL;
extern const std::string_view downloadBaseURL;

// One downloadable release for one system.
struct Asset {
  std::string version;
  std::string url;
  std::string sha256;
  int64_t size = 0;

  template <class F>
  void Fields(F& f) {
    f("version", version);
    f("url", url);
    f("sha256", sha256);
    f("size", size);
  }
  static tessary::Result<Asset> FromJson(const OrderedJson& j) {
    return RecordFromJson<Asset>(j, "Asset");
  }
};

// The release manifest. Keys other than these are ignored.
struct Manifest {
  int64_t schema = 0;
  std::optional<UnixTime> published_at;  // unset when absent or null
  std::map<std::string, Asset> assets;   // by "<os>/<arch>", as "linux/amd64"

  template <class F>
  void Fields(F& f) {
    f("schema", schema);
    f("publishedAt", published_at);
    f("assets", assets);
  }
  static tessary::Result<Manifest> FromJson(const OrderedJson& j) {
    return RecordFromJson<Manifest>(j, "Manifest");
  }
};

// What the page is told.
struct Result {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string url;
  std::string source;

  template <class F>
  void Fields(F& f) {
    f("available", available);
    f("currentVersion", current_version);
    f("latestVersion", latest_version, kOmitEmpty);
    f("url", url, kOmitEmpty);
    f("source", source, kOmitEmpty);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  bool operator==(const Result&) const = default;
};

// 1 when a is the later version, -1 when b is, 0 when equal. Versions are one to four dot-separated
// groups of digits, each at most 32 bits; missing groups count as 0.
tessary::Result<int> Compare(std::string_view a, std::string_view b);

// True for an https address with a host, no user information and no fragment.
bool HTTPS(std::string_view address);

// The web link that OpenURL may open, in normalised form: https with a host and no user
// information, or http to the local machine ("localhost", "127.0.0.1", "10.0.2.2").
std::optional<std::string> WebLink(std::string_view address);

// The HTTP client of the check.
struct Client {
  std::chrono::milliseconds timeout{8000};  // for the whole exchange, redirects included
  std::string ca_file;                      // trusted roots; empty: the system's
};

// Reads one JSON manifest over HTTPS. Redirects are followed only to https on the first
// request's host (with port), at most four; the body may hold at most 1 MiB.
Status Get(const Context& ctx, const Client& client, std::string_view address, Manifest& target);

// The check for this system. The result is "not available" on every early return; the status
// carries the failure when there was one.
std::pair<Result, Status> Desktop(const Context& ctx, const Client& client,
                                  std::string_view current, std::string_view os,
                                  std::string_view arch, std::string_view manifest_address,
                                  std::string_view download_base);

}  // namespace tessary::updates
