// curl's built-in SigV4 (CURLOPT_AWS_SIGV4) was considered: it signs inside the transfer, where
// the signature's known-answer tests cannot reach it, so the signer stays ours.
#include "internal/platform/s3/s3.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/ids.h"

namespace tessary::platform::s3 {

namespace {

using namespace std::chrono_literals;

// Send makes at most this many attempts per request, waiting 200 ms before the second and 400 ms
// before the third.
constexpr int kAttempts = 3;
// The abort after a failed multipart upload gets its own deadline, because it runs on a fresh
// background context instead of the caller's.
constexpr auto kAbortTimeout = 30s;
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

// Returns the raw 32-byte HMAC-SHA256, not hex, because each step of the signing key derivation
// feeds the previous raw result in as the next key.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Strips spaces, tabs, CR and LF from both ends; input that is all whitespace gives an empty
// string.
std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The keys of one section of an INI-style shared file; none when the file or section is absent.
std::optional<std::map<std::string, std::string>> ReadSection(const std::string& path,
                                                              const std::string& section) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  // found stays empty until the wanted section header is seen, which tells an absent section apart
  // from an empty one. Repeated sections with that name merge into one map, with later keys
  // overwriting earlier ones.
  std::optional<std::map<std::string, std::string>> found;
  bool in = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A header line switches in on or off. Key lines outside the wanted section, comment lines and
    // lines without '=' are skipped.
    if (line.front() == '[' && line.back() == ']') {
      in = Trim(std::string_view(line).substr(1, line.size() - 2)) == section;
      if (in && !found) found.emplace();
      continue;
    }
    if (!in) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*found)[Trim(std::string_view(line).substr(0, eq))] =
        Trim(std::string_view(line).substr(eq + 1));
  }
  return found;
}

std::string SharedFile(const char* variable, const char* name) {
  std::string set = Env(variable);
  if (!set.empty()) return set;
  return (std::filesystem::path(HomeFolder()) / ".aws" / name).string();
}

Result<Credentials> ProfileCredentials(const std::string& profile) {
  const std::string credentials_file = SharedFile("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  const std::string config_file = SharedFile("AWS_CONFIG_FILE", "config");
  bool exists = false;
  // The credentials file is tried first, under the bare profile name, then the config file, where
  // every profile but default is headed "profile <name>". A section that lacks either key falls
  // through to the next file.
  for (const auto& [file, section] :
       {std::pair{credentials_file, profile},
        std::pair{config_file, profile == "default" ? profile : "profile " + profile}}) {
    auto keys = ReadSection(file, section);
    if (!keys) continue;
    exists = true;
    auto id = keys->find("aws_access_key_id");
    auto secret = keys->find("aws_secret_access_key");
    if (id == keys->end() || secret == keys->end() || id->second.empty() ||
        secret->second.empty()) {
      continue;
    }
    Credentials c{id->second, secret->second, ""};
    if (auto token = keys->find("aws_session_token"); token != keys->end()) {
      c.session_token = token->second;
    }
    return c;
  }
  // exists separates a profile found in neither file from one found without both keys, so the two
  // cases get different messages.
  if (!exists) return Fail(fmt::format("failed to get shared config profile, {}", profile));
  return Fail(fmt::format("the shared profile {} has no static credentials", profile));
}

// A UTC stamp in the form YYYYMMDDTHHMMSSZ; Authorization takes its first eight characters as the
// signing day.
std::string AmzDate(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Replaces the five named XML entities. An unknown name, or an '&' with no ';' after it, is kept
// as a literal '&', so "a&amp;b&x" becomes "a&b&x".
std::string XmlUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    std::string_view name = s.substr(i + 1, semi == std::string_view::npos ? 0 : semi - i - 1);
    const std::pair<std::string_view, char> entities[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [entity, c] : entities) {
      if (name == entity) {
        out.push_back(c);
        i = semi;
        done = true;
        break;
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

// The text of the first <tag> element of an XML document, if any.
std::optional<std::string> XmlElement(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto b = xml.find(open);
  if (b == std::string_view::npos) return std::nullopt;
  b += open.size();
  auto e = xml.find(close, b);
  if (e == std::string_view::npos) return std::nullopt;
  return XmlUnescape(xml.substr(b, e - b));
}

// Where the requests go.
struct Target {
  std::string scheme = "https";
  std::string host;       // with the port when given
  std::string base_path;  // of the endpoint, without a trailing "/"
  bool path_style = false;
};

// Without an endpoint, a bucket made only of lower-case letters, digits and hyphens is addressed
// as its own host, bucket.s3.<region>.amazonaws.com. Any other bucket goes path-style on
// s3.<region>.amazonaws.com. A custom endpoint is always path-style.
Target TargetFor(const Config& config, const std::string& bucket) {
  Target t;
  if (config.endpoint.empty()) {
    bool dns_name = !bucket.empty() && bucket.find('.') == std::string::npos &&
                    std::all_of(bucket.begin(), bucket.end(), [](char c) {
                      return std::islower(static_cast<unsigned char>(c)) ||
                             std::isdigit(static_cast<unsigned char>(c)) || c == '-';
                    });
    std::string service = "s3." + config.region + ".amazonaws.com";
    t.path_style = !dns_name;
    t.host = dns_name ? bucket + "." + service : service;
    return t;
  }
  std::string_view rest = config.endpoint;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    t.scheme = std::string(rest.substr(0, p));
    for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(p + 3);
  }
  auto slash = rest.find_first_of("/?#");
  t.host = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos && rest[slash] == '/') {
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    t.base_path = std::string(path);
  }
  // The scheme's own port is not part of the host that is signed.
  if ((t.scheme == "https" && t.host.ends_with(":443")) ||
      (t.scheme == "http" && t.host.ends_with(":80"))) {
    t.host.resize(t.host.rfind(':'));
  }
  t.path_style = true;
  return t;
}

struct Response {
  long status = 0;
  std::string body;
  std::string etag;
};

// What one request sends.
struct Request {
  std::string method;
  std::string path;  // escaped, from the root
  std::vector<std::pair<std::string, std::string>> query;
  std::string content_type;
  std::string_view body;
  std::optional<std::string> part_key;  // set: the body's reads are reported under it
  // A body read from a file instead, with its SHA-256 in hex.
  struct FileBody {
    int fd = -1;
    std::string path;
    int64_t offset = 0;
    int64_t length = 0;
    std::string hash;
  };
  // Set for file uploads; when it is absent the body view is sent instead, so the data it points
  // at must outlive the request.
  std::optional<FileBody> file;
};

class Session {
 public:
  Session(const Config& config, Credentials creds, Target target)
      : config_(config), creds_(std::move(creds)), target_(std::move(target)) {}

  // The bucket is escaped with its slashes encoded and the key with its slashes kept, so a key
  // such as a/b.txt stays two path segments.
  std::string ObjectPath(const std::string& bucket, const std::string& key) const {
    std::string path = target_.base_path;
    if (target_.path_style) path += "/" + UriEscape(bucket, false);
    return path + "/" + UriEscape(key, true);
  }

  // Sends the request, again after a transport failure or a server error, up to three times.
  Result<Response> Send(const Context& ctx, std::string_view operation, const Request& req) const {
    std::optional<Error> last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // Before a retry it waits 200 ms times the attempt number; when WaitFor reports true, the
      // loop stops without another attempt.
      if (attempt > 0 && ctx.WaitFor(attempt * 200ms)) break;
      auto r = Once(ctx, req);
      // A context error found after any attempt wins over that attempt's own result.
      if (auto err = ctx.Err()) return Fail(*err);
      if (!r) {
        last = Error::Wrap(r.error(), fmt::format("S3 {} failed", operation));
        continue;
      }
      if (r->status >= 200 && r->status < 300) {
        // A completed multipart upload can still answer an error in its body.
        if (!XmlElement(r->body, "Error")) return r;
      }
      last = ServiceError(operation, *r);
      // Transport failures, 5xx, 429 and statuses below 200 go round again. Any other status,
      // including a 2xx whose body holds an Error, ends the loop with that service error.
      if (r->status < 500 && r->status != 429 && r->status >= 200) break;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(*last);
  }

 private:
  // Builds the message from the body's Code and Message elements when they are present, and
  // otherwise falls back to the HTTP status.
  static Error ServiceError(std::string_view operation, const Response& r) {
    auto code = XmlElement(r.body, "Code");
    auto message = XmlElement(r.body, "Message");
    if (code && message) return Errorf("S3 {} failed: {}: {}", operation, *code, *message);
    if (code) return Errorf("S3 {} failed: {}", operation, *code);
    return Errorf("S3 {} failed: HTTP status {}", operation, r.status);
  }

  // Shared by all curl callbacks of one Once call. position counts the body bytes already handed
  // to curl and starts at zero on every attempt, so progress restarts after a retry.
  struct Transfer {
    const Context* ctx;
    std::string_view body;
    std::size_t position = 0;
    const BodyProgress* progress;
    const std::optional<std::string>* part_key;
    Response* response;
    const Request::FileBody* file = nullptr;
    std::optional<Error> read_error;
  };

  // A file body is read with pread at offset plus position, taking at most what is left of length.
  // Returning 0 tells curl the body is done, while a read that ends before length records
  // read_error and aborts the transfer. When part_key and a progress callback are both set, the
  // running total is reported under the part key.
  static size_t ReadBody(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::size_t take = 0;
    if (t->file) {
      take = std::min(size * n, static_cast<std::size_t>(t->file->length) - t->position);
      while (take > 0) {
        ssize_t got =
            ::pread(t->file->fd, buf, take,
                    static_cast<off_t>(t->file->offset) + static_cast<off_t>(t->position));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          t->read_error = got < 0
                              ? OsError("read", t->file->path, errno)
                              : Error(fmt::format("read {}: the file ended early", t->file->path));
          return CURL_READFUNC_ABORT;
        }
        take = static_cast<std::size_t>(got);
        break;
      }
    } else {
      take = std::min(size * n, t->body.size() - t->position);
      std::memcpy(buf, t->body.data() + t->position, take);
    }
    t->position += take;
    if (take > 0 && *t->part_key && *t->progress) {
      (*t->progress)(**t->part_key, static_cast<int64_t>(t->position));
    }
    return take;
  }
  // Always claims the whole chunk, because returning less makes curl fail the transfer; appending
  // stops once 64 KiB are held.
  static size_t WriteBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    // Error documents are short; anything long is not read for its message.
    if (t->response->body.size() < 65536) t->response->body.append(data, size * n);
    return size * n;
  }
  static size_t Header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    // Matched case-insensitively. Trim removes the trailing CRLF but leaves the quotes, and a
    // later ETag header replaces an earlier one.
    if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
      t->response->etag = Trim(line.substr(5));
    }
    return size * n;
  }
  // A nonzero return aborts the transfer, so a cancelled context ends curl_easy_perform during the
  // transfer rather than after it.
  static int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
  }

  Result<Response> Once(const Context& ctx, const Request& req) const {
    std::map<std::string, std::string> headers;
    // A file body brings its precomputed hash, an empty body takes the kEmptyHash constant, and
    // only an in-memory body is hashed here.
    const std::string payload_hash = req.file           ? req.file->hash
                                     : req.body.empty() ? kEmptyHash
                                                        : Sha256Hex(req.body);
    const std::string date = AmzDate(std::time(nullptr));
    headers["x-amz-content-sha256"] = payload_hash;
    headers["x-amz-date"] = date;
    if (!creds_.session_token.empty()) headers["x-amz-security-token"] = creds_.session_token;
    if (!req.content_type.empty()) headers["content-type"] = req.content_type;
    // The signature covers this header map plus host, while the Host and Authorization lines are
    // added to the curl list separately below.
    SigningInput sign{req.method, target_.host, req.path, req.query,
                      headers,    payload_hash, date,     config_.region};
    std::string authorization = Authorization(sign, creds_);

    std::string url = target_.scheme + "://" + target_.host + req.path;
    for (std::size_t i = 0; i < req.query.size(); ++i) {
      url += (i == 0 ? "?" : "&") + UriEscape(req.query[i].first, false);
      // A bare uploads parameter is sent without '=', while the signature's canonical query still
      // lists it as uploads=.
      if (!req.query[i].second.empty() || req.query[i].first != "uploads") {
        url += "=" + UriEscape(req.query[i].second, false);
      }
    }

    CURL* curl = curl_easy_init();
    if (!curl) return Fail("cannot start an HTTP request");
    struct curl_slist* list = nullptr;
    list = curl_slist_append(list, ("Host: " + target_.host).c_str());
    for (const auto& [name, value] : headers) {
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    list = curl_slist_append(list, ("Authorization: " + authorization).c_str());
    // An empty Expect header keeps curl from sending Expect: 100-continue and then waiting for a
    // reply before the body.
    list = curl_slist_append(list, "Expect:");
    Response response;
    Transfer t{&ctx, req.body, 0, &config_.body_progress, &req.part_key, &response};
    if (req.file) t.file = &*req.file;
    const int64_t body_size = req.file ? req.file->length : static_cast<int64_t>(req.body.size());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves less than a byte a second for a minute has stalled.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Larger reads of the body: fewer copies, progress calls and writes per part.
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    if (req.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
    } else if (req.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    // The status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);
    // A failed transfer reports the context's error first, then a body read error, then curl's own
    // text.
    if (rc != CURLE_OK) {
      if (auto err = ctx.Err()) return Fail(*err);
      if (t.read_error) return Fail(*t.read_error);
      return Fail(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    return response;
  }

  // Held by reference, so the Config passed to the constructor must outlive the Session.
  const Config& config_;
  Credentials creds_;
  Target target_;
};

// The SHA-256 in hex of length bytes of the file at offset, read a block at a time.
Result<std::string> HashRange(int fd, const std::string& path, int64_t offset, int64_t length) {
  constexpr std::size_t kBlock = 1 << 20;
  std::string buf(kBlock, '\0');
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("cannot start a SHA-256 digest");
  }
  int64_t done = 0;
  // A zero length skips the loop and yields the hash of no data. A file shorter than offset plus
  // length fails instead of hashing less.
  while (done < length) {
    ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(kBlock, length - done),
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", path, errno));
    if (n == 0) return Fail(fmt::format("read {}: the file ended early", path));
    EVP_DigestUpdate(sha.get(), buf.data(), static_cast<std::size_t>(n));
    done += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &md_len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), md_len));
}

// A request body of length bytes of the file at offset: hashed now, read again as it is sent.
Result<Request::FileBody> FileBodyOf(int fd, const std::string& path, int64_t offset,
                                     int64_t length) {
  Request::FileBody body{fd, path, offset, length, ""};
  // The hash is needed before sending, for the signed x-amz-content-sha256 header, so the range is
  // read twice; if the file changed in between, the sent bytes would no longer match the signed
  // hash.
  body.hash = TRY(HashRange(fd, path, offset, length));
  return body;
}

// Closes the upload's file on every return from Upload.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Keeps letters, digits and -._~ (and '/' when asked) and writes every other byte as %XX in upper
// case; without keep_slash, "a b/c" becomes "a%20b%2Fc".
std::string UriEscape(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Authorization(const SigningInput& in, const Credentials& creds) {
  std::map<std::string, std::string> headers = in.headers;
  headers["host"] = in.host;
  auto query = in.query;
  // Sorted by key and then by value; both sides are escaped in the canonical query, and the pairs
  // are joined with '&'.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += UriEscape(k, false) + "=" + UriEscape(v, false);
  }
  std::string canonical_headers, signed_headers;
  // The std::map yields header names in sorted order, and that one order builds both the canonical
  // header block and the semicolon-separated signed list.
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + Trim(value) + "\n";
    if (!signed_headers.empty()) signed_headers += ";";
    signed_headers += name;
  }
  const std::string canonical = in.method + "\n" + in.path + "\n" + canonical_query + "\n" +
                                canonical_headers + "\n" + signed_headers + "\n" + in.payload_hash;
  const std::string day = in.amz_date.substr(0, 8);
  const std::string scope = day + "/" + in.region + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
  // The signing key is a chain of HMACs over the day, the region, s3 and aws4_request, starting
  // from AWS4 followed by the secret key.
  std::string key = Hmac("AWS4" + creds.secret_key, day);
  key = Hmac(key, in.region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + scope +
         ", SignedHeaders=" + signed_headers + ", Signature=" + HexEncode(Hmac(key, to_sign));
}

// The order is: explicit credentials; then the named profile alone, whose failure is returned as
// is; then both environment keys; then AWS_PROFILE, or default, from the shared files.
Result<Credentials> ResolveCredentials(const Config& config) {
  if (config.credentials) return *config.credentials;
  if (!config.profile.empty()) return ProfileCredentials(config.profile);
  Credentials env{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_SESSION_TOKEN")};
  if (!env.access_key.empty() && !env.secret_key.empty()) return env;
  std::string profile = Env("AWS_PROFILE");
  auto shared = ProfileCredentials(profile.empty() ? "default" : profile);
  if (shared) return shared;
  return Fail(Error::Wrap(shared.error(), "no S3 credentials found"));
}

int64_t PartSizeFor(int64_t file_size, int64_t part_size) {
  if (part_size <= 0) part_size = kDefaultPartSize;
  // When the given size needs no more than kMaxParts parts, it is kept. Otherwise the smallest
  // size that fits in kMaxParts parts is rounded up to whole MiB, so a need of 3 MiB plus 1 byte
  // becomes 4 MiB.
  if ((file_size + part_size - 1) / part_size <= kMaxParts) return part_size;
  constexpr int64_t kMiB = 1024 * 1024;
  int64_t needed = (file_size + kMaxParts - 1) / kMaxParts;
  return (needed + kMiB - 1) / kMiB * kMiB;
}

Status Upload(const Context& ctx, const Config& config, const UploadInput& input) {
  // curl_global_init runs once per process, before the first request.
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Credentials creds = TRY(ResolveCredentials(config));
  Session session(config, std::move(creds), TargetFor(config, input.bucket));
  const std::string path = session.ObjectPath(input.bucket, input.key);

  Fd file{::open(input.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Fail(OsError("open", input.path, errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fail(OsError("stat", input.path, errno));
  const int64_t size = st.st_size;
  const int64_t part_size = PartSizeFor(size, input.part_size);

  // A file of at most one part, including an empty one, goes up in a single PUT.
  if (size <= part_size) {
    Request put{"PUT",
                path,
                {},
                input.content_type,
                {},
                std::string(),
                TRY(FileBodyOf(file.fd, input.path, 0, size))};
    TRY(session.Send(ctx, "PutObject", put));
    return {};
  }

  // The POST with ?uploads opens the multipart upload; its UploadId ties every part, the
  // completion and any abort together.
  Request create{"POST", path, {{"uploads", ""}}, input.content_type, {}, std::nullopt};
  auto created = TRY(session.Send(ctx, "CreateMultipartUpload", create));
  auto upload_id = XmlElement(created.body, "UploadId");
  if (!upload_id || upload_id->empty()) {
    return Fail("S3 CreateMultipartUpload failed: the answer carries no upload id");
  }
  const int64_t parts = (size + part_size - 1) / part_size;
  std::vector<std::string> etags(static_cast<std::size_t>(parts));
  // parts_ctx lets the first failing worker stop the others through stop.
  auto [parts_ctx, stop] = ctx.WithCancel();
  std::atomic<int64_t> next{0};
  std::mutex failure_mu;
  std::optional<Error> failure;
  auto worker = [&, &parts_ctx = parts_ctx, &stop = stop] {
    // next hands out part indexes to the workers, each index exactly once. Parts are numbered from
    // 1 and their ETags are stored by index, so the order in which parts finish does not matter.
    for (int64_t i = next++; i < parts; i = next++) {
      if (parts_ctx.Done()) return;
      int64_t offset = i * part_size;
      Result<Response> r = Response{};
      // pread takes its own offset, so the workers share one descriptor without moving a file
      // position; the last part gets whatever remains, size - offset.
      auto body = FileBodyOf(file.fd, input.path, offset, std::min(part_size, size - offset));
      if (!body) {
        r = Fail(body.error());
      } else {
        const std::string number = std::to_string(i + 1);
        Request put{"PUT",
                    path,
                    {{"partNumber", number}, {"uploadId", *upload_id}},
                    "",
                    {},
                    number,
                    std::move(*body)};
        r = session.Send(parts_ctx, "UploadPart", put);
      }
      if (!r) {
        std::lock_guard lock(failure_mu);
        // The first failure is the upload's; the others it caused are not.
        if (!failure) failure = r.error();
        stop();
        return;
      }
      etags[static_cast<std::size_t>(i)] = r->etag;
    }
  };
  std::vector<std::thread> workers;
  // At least one thread, and never more threads than there are parts.
  const int64_t threads = std::min<int64_t>(std::max(1, input.concurrency), parts);
  for (int64_t w = 0; w < threads; ++w) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  stop();
  // Workers that found parts_ctx done returned without recording a failure, so a cancelled caller
  // context is caught here instead.
  if (!failure && ctx.Err()) failure = *ctx.Err();

  if (!failure) {
    std::string xml = "<CompleteMultipartUpload>";
    // The completion lists every part in order, each with the ETag its upload returned.
    for (int64_t i = 0; i < parts; ++i) {
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                         etags[static_cast<std::size_t>(i)]);
    }
    xml += "</CompleteMultipartUpload>";
    Request complete{"POST", path,        {{"uploadId", *upload_id}}, "application/xml",
                     xml,    std::nullopt};
    auto done = session.Send(ctx, "CompleteMultipartUpload", complete);
    if (done) return {};
    failure = done.error();
  }
  // The parts already stored would otherwise be kept, and billed, by the service.
  Request abort{"DELETE", path, {{"uploadId", *upload_id}}, "", {}, std::nullopt};
  (void)session.Send(Context::Background().WithTimeout(kAbortTimeout), "AbortMultipartUpload",
                     abort);  // the upload's own failure is what the caller needs to see
  return Fail(*failure);
}

}  // namespace tessary::platform::s3
