// A small S3 client: signature version 4 on every request (payload hash, date and session token
// signed), path-style addressing under a given endpoint, credentials given or read from the
// environment and the shared configuration files (never from an instance-metadata service), and
// a managed file upload: one PUT when the file fits in a part, otherwise a multipart upload with
// several parts in flight, aborted when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessary::platform::s3 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: none
};

// Receives, after each read of a request body, the part key (the "partNumber" of the request,
// empty for a single PUT) and the bytes of that body read so far. A part sent again starts from 0.
// Called from the upload's transfer threads, several at once.
using BodyProgress = std::function<void(const std::string& part_key, int64_t position)>;

struct Config {
  std::string region;
  std::string endpoint;  // base address; empty: the region's S3 service. Set: path-style.
  std::string profile;   // shared configuration profile; empty: none chosen
  std::optional<Credentials> credentials;  // static credentials; none: the default sources
  BodyProgress body_progress;              // the transport's view of outgoing bodies
};

// The credentials the configuration stands for: the static ones; else the chosen profile of the
// shared files; else AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN; else the
// profile AWS_PROFILE (or "default") of the shared files (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials, then AWS_CONFIG_FILE, else ~/.aws/config).
Result<Credentials> ResolveCredentials(const Config& config);

inline constexpr int64_t kDefaultPartSize = 16 * 1024 * 1024;
inline constexpr int kDefaultConcurrency = 3;
inline constexpr int64_t kMaxParts = 10000;

struct UploadInput {
  std::string bucket;
  std::string key;
  std::string content_type;
  std::string path;  // the local file
  int64_t part_size = kDefaultPartSize;
  int concurrency = kDefaultConcurrency;
};

// The part size for a file: the given one, raised so that no more than 10,000 parts are needed.
int64_t PartSizeFor(int64_t file_size, int64_t part_size);

// Uploads the file. Errors name the request and carry the service's Code and Message only.
Status Upload(const Context& ctx, const Config& config, const UploadInput& input);

// One request as signed: method, host, the canonical (escaped) path and query pairs (unescaped),
// the headers to sign besides host, and the payload's hash.
struct SigningInput {
  std::string method;
  std::string host;  // with ":port" when not the scheme's default
  std::string path;  // escaped
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string payload_hash;
  std::string amz_date;  // yyyymmddThhmmssZ
  std::string region;
};
// The Authorization header value; headers must already hold x-amz-date, x-amz-content-sha256
// and, with a session token, x-amz-security-token.
std::string Authorization(const SigningInput& in, const Credentials& creds);

// Escapes a URI component as signature version 4 wants it; '/' kept when keep_slash.
std::string UriEscape(std::string_view s, bool keep_slash);

}  // namespace tessary::platform::s3
