/*
 * Checks for a newer desktop release. Desktop fetches the manifest through Get, which makes one
 * libcurl exchange per hop through Send and vets each redirect itself. Desktop then validates the
 * entry for "<os>/<arch>" and compares versions with Compare. ParseAddress, built on libcurl's URL
 * parser, takes addresses apart for the HTTPS, WebLink and same-origin checks. The body callback
 * keeps at most one byte past kMaxBody, the progress callback aborts once the Context is done, and
 * curl's global setup runs once per process, on the first Send.
 */
#include "internal/updates/updates.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

namespace tessary::updates {

const std::string_view releaseManifestURL = TESSARY_RELEASE_MANIFEST_URL;
const std::string_view downloadBaseURL = TESSARY_DOWNLOAD_BASE_URL;

namespace {

// Largest body kept, 1 MiB; Get reports anything longer as too large.
constexpr std::size_t kMaxBody = 1 << 20;

// The parts of an address that the checks read.
struct Address {
  std::string scheme;
  std::string host;
  std::string port;  // as written; empty when none was given
  bool user_info = false;
  bool fragment = false;
  std::string normalised;

  // Host and port as written, used for same-origin checks: "h:443" and "h" compare unequal.
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
};

std::optional<Address> ParseAddress(std::string_view text) {
  // Empty text and text holding a NUL are refused before curl sees them, since curl reads the
  // address as a C string that would end at the NUL.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // An address with a host has "//" and the host right after its scheme; the parser below
  // would also take "https:///x" or "https:/x" and find a host in the path.
  if (auto colon = text.find(':'); colon != std::string_view::npos &&
                                   text.substr(colon + 1, 2) == "//" &&
                                   (text.size() == colon + 3 || text[colon + 3] == '/')) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  std::string s(text);
  // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it does not handle, such as mailto: or
  // javascript:, so the scheme checks refuse them instead of the parse failing here.
  if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // Copies one part out of curl's buffer and frees it; returns false and leaves out untouched when
  // curl reports the part missing.
  auto part = [&](CURLUPart which, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return false;
    out = value;
    curl_free(value);
    return true;
  };
  Address a;
  std::string ignored;
  // Only the scheme is required; host and port stay empty when absent, and callers check the host
  // themselves.
  if (!part(CURLUPART_SCHEME, a.scheme)) return std::nullopt;
  // Lowercased so callers can compare it with "https" and "http" exactly.
  for (auto& c : a.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  part(CURLUPART_HOST, a.host);
  part(CURLUPART_PORT, a.port);
  // Either a user name or a password counts as user information; the values themselves are
  // discarded.
  a.user_info = part(CURLUPART_USER, ignored) || part(CURLUPART_PASSWORD, ignored);
  a.fragment = part(CURLUPART_FRAGMENT, ignored);
  part(CURLUPART_URL, a.normalised);
  return a;
}

// Only these five codes are followed; 300 or 304 ends the loop in Get and then fails its status
// check.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ValidVersion(std::string_view v) {
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (++groups > 4) return false;
    if (i == v.size()) return true;
    if (v[i] != '.') return false;
    ++i;
  }
}

// Exactly 64 lowercase hex characters; upper-case digits are refused.
bool ValidDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits a valid version into four numbers, padding missing groups with zeros, so "1.2" gives {1,
// 2, 0, 0}. A group above 4294967295 makes from_chars fail as out of range. The loop ends when
// start passes v.size() after the last group.
tessary::Result<std::vector<uint32_t>> VersionParts(std::string_view v) {
  if (!ValidVersion(v)) return Fail("invalid version");
  std::vector<uint32_t> parts;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t end = v.find('.', start);
    if (end == std::string_view::npos) end = v.size();
    uint32_t n = 0;
    auto r = std::from_chars(v.data() + start, v.data() + end, n);
    if (r.ec != std::errc() || r.ptr != v.data() + end) {
      return Fail(
          Errorf("version part {:?} is out of range", std::string(v.substr(start, end - start))));
    }
    parts.push_back(n);
    start = end + 1;
  }
  parts.resize(4, 0);
  return parts;
}

// One exchange with the server: what came back, or why nothing did.
struct Exchange {
  // Stays 0 when no response arrived.
  long status = 0;
  // Where curl would have redirected, already made absolute; empty when there is no redirect.
  std::string location;
  std::string body;
  // Set when the body passed kMaxBody; Send then still returns the exchange, and Get rejects it.
  bool too_large = false;
};

// Keeps at most kMaxBody + 1 bytes, with room being what is left up to that mark. A body of
// exactly 1048576 bytes is stored whole; one more byte brings the size to 1048577 and sets the
// flag. Returning less than len makes curl stop with CURLE_WRITE_ERROR.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::size_t room = kMaxBody + 1 - std::min(ex->body.size(), kMaxBody + 1);
  ex->body.append(data, std::min(len, room));
  if (ex->body.size() > kMaxBody) {
    ex->too_large = true;
    return 0;  // stops the transfer
  }
  return len;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK once the caller's context
// is cancelled or expired.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

std::once_flag g_curl_init;

// Gives "GET \"<address>\": <message>", with the address quoted by {:?}.
Error RequestError(std::string_view address, std::string_view message) {
  return Errorf("GET {:?}: {}", std::string(address), std::string(message));
}

// Runs one GET without following redirects. The deadline is shared by every hop of one Get, and
// the caller's context may shorten it further.
tessary::Result<Exchange> Send(const Context& ctx, const Client& client, const std::string& address,
                               SteadyClock::time_point deadline) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("cannot start an HTTP request");
  // curl's time-out is whichever comes sooner: the shared deadline or the context's remaining
  // time.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  bool caller_limits = false;  // the caller's deadline comes before the client's time-out
  if (auto remaining = ctx.Remaining()) {
    auto caller = std::chrono::duration_cast<std::chrono::milliseconds>(*remaining);
    caller_limits = caller < left;
    left = std::min(left, caller);
  }
  // Nothing is sent when the context is already done or no time is left; the error carries the
  // context's reason, or else the client time-out.
  if (ctx.Done() || left.count() <= 0) {
    return std::unexpected(
        RequestError(address, ctx.Err() ? ctx.Err()->Message() : "client time-out exceeded"));
  }
  Exchange ex;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  // Only https may be fetched, whatever address is passed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects come back to Get, which checks each target before it follows.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps curl's time-outs from using signals, which matters when several threads are running.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Kept at 1 ms or more, because curl reads a time-out of 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // curl calls the progress callback only while progress is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  // An empty ca_file leaves curl's default trust store in place.
  if (!client.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.ca_file.c_str());
  // Zeroed so that an empty buffer means curl wrote no detail, and curl_easy_strerror is used
  // instead.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
  char* location = nullptr;
  // Filled even though redirects are not followed, which is how Get learns the next hop; a
  // relative Location comes back absolute.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    ex.location = location;
  }
  // A body cut off at the size cap counts as a completed exchange; Get turns too_large into its
  // own error.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.too_large)) return ex;
  // The caller's deadline ends the request as curl's time-out or through the progress check.
  std::optional<Error> ended = ctx.Err();
  // When the caller's time was the shorter limit, curl's time-out is the caller's deadline, even
  // if the context has not yet marked itself done.
  if (!ended && caller_limits && rc == CURLE_OPERATION_TIMEDOUT) ended = kDeadlineExceeded;
  if (ended && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
    // Wrapping keeps the context's error, so callers can tell the caller's deadline apart from the
    // client's time-out.
    return std::unexpected(Error::Wrap(*ended, fmt::format("GET {:?}", address)));
  }
  // Anything else, including the client's own time-out, is a plain request error with curl's text.
  return std::unexpected(RequestError(address, *error ? error : curl_easy_strerror(rc)));
}

}  // namespace

tessary::Result<int> Compare(std::string_view a, std::string_view b) {
  auto pa = TRY(VersionParts(a));
  auto pb = TRY(VersionParts(b));
  for (std::size_t i = 0; i < 4; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
  }
  return 0;
}

bool HTTPS(std::string_view address) {
  auto a = ParseAddress(address);
  return a && a->scheme == "https" && !a->host.empty() && !a->user_info && !a->fragment;
}

std::optional<std::string> WebLink(std::string_view address) {
  auto a = ParseAddress(address);
  if (!a || a->host.empty() || a->user_info) return std::nullopt;
  bool local = a->host == "localhost" || a->host == "127.0.0.1" || a->host == "10.0.2.2";
  if (a->scheme == "https" || (a->scheme == "http" && local)) return a->normalised;
  return std::nullopt;
}

Status Get(const Context& ctx, const Client& client, std::string_view address, Manifest& target) {
  if (!HTTPS(address)) return Fail("updates require HTTPS");
  // HTTPS passed, so the parse succeeded. The host and port of the first request bound every
  // redirect.
  std::string first_host = ParseAddress(address)->HostPort();
  // One deadline for all hops, so client.timeout covers the whole redirect chain.
  auto deadline = SteadyClock::now() + client.timeout;
  std::string current(address);
  Exchange ex;
  // requests counts the sends made so far, and a redirect on the fifth response is refused. For
  // example, "/hop/4" redirects four times and the fifth request reads the manifest, while
  // "/hop/5" brings a fifth redirect and fails, naming its target.
  for (int requests = 1;; ++requests) {
    ex = TRY(Send(ctx, client, current, deadline));
    // A redirect status without a Location ends the loop and then fails the status check.
    if (!IsRedirect(ex.status) || ex.location.empty()) break;
    // Follow at most four redirects, to https on the first request's host only.
    auto next = ParseAddress(ex.location);
    if (requests > 4 || !next || next->scheme != "https" || next->HostPort() != first_host) {
      return std::unexpected(RequestError(ex.location, "unsafe update redirect"));
    }
    current = ex.location;
  }
  // The status is checked before the size, so an oversized error page reports its status.
  if (ex.status != 200) return Fail(Errorf("update service returned {}", ex.status));
  if (ex.too_large) return Fail("update response too large");
  auto json = TRY(ParseJson(ex.body));
  target = TRY(Manifest::FromJson(json));
  return {};
}

// Every early return keeps base: not available, with source "download". A manifest with another
// schema, one that is unpublished or published in the future, or one without this system's entry
// gives no update and no error. A malformed asset or version is reported.
std::pair<Result, Status> Desktop(const Context& ctx, const Client& client,
                                  std::string_view current, std::string_view os,
                                  std::string_view arch, std::string_view manifest_address,
                                  std::string_view download_base) {
  Result base{.current_version = std::string(current), .source = "download"};
  if (manifest_address.empty() || !(os == "darwin" || os == "windows" || os == "linux")) {
    return {base, {}};
  }
  Manifest manifest;
  if (auto st = Get(ctx, client, manifest_address, manifest); !st) return {base, st};
  auto it = manifest.assets.find(std::string(os) + "/" + std::string(arch));
  if (manifest.schema != 1 || !manifest.published_at || *manifest.published_at > NowUnixNanos() ||
      it == manifest.assets.end()) {
    return {base, {}};
  }
  const Asset& asset = it->second;
  if (!HTTPS(asset.url) || !HTTPS(download_base) || !ValidDigest(asset.sha256) || asset.size <= 0) {
    return {base, Fail("invalid release asset")};
  }
  // Both addresses passed HTTPS, so both parse. Only host and port must match; the path under
  // download_base is not compared.
  if (ParseAddress(asset.url)->HostPort() != ParseAddress(download_base)->HostPort()) {
    return {base, Fail("untrusted download origin")};
  }
  auto order = Compare(asset.version, current);
  if (!order) return {base, std::unexpected(order.error())};
  Result result = base;
  // Only a strictly newer release is offered; an equal or older one leaves the not-available
  // result with an OK status.
  if (*order == 1) {
    result.available = true;
    result.latest_version = asset.version;
    result.url = asset.url;
  }
  return {result, {}};
}

}  // namespace tessary::updates
