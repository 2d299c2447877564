#include "internal/platform/otel/exporter.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/platform/otel/otlp.h"

namespace tessary::platform::otel {

namespace {

using std::chrono::milliseconds;

// The TRACES_ variable first, then the generic one.
std::string OtlpEnv(const char* name) {
  std::string traces = std::string("OTEL_EXPORTER_OTLP_TRACES_") + name;
  std::string generic = std::string("OTEL_EXPORTER_OTLP_") + name;
  for (const std::string& var : {traces, generic}) {
    if (const char* v = std::getenv(var.c_str()); v && *v) return v;
  }
  return {};
}

Result<std::string> Gzip(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("cannot compress the export");
  }
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("cannot compress the export");
  return out;
}

struct Attempt {
  bool ok = false;
  bool retryable = false;
  std::optional<milliseconds> retry_after;
  std::string error;
};

size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

size_t ReadHeader(char* data, size_t size, size_t nmemb, void* user) {
  std::string_view line(data, size * nmemb);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    std::string lower(line.substr(0, kName.size()));
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == kName) {
      std::string value(line.substr(kName.size()));
      char* end = nullptr;
      long secs = std::strtol(value.c_str(), &end, 10);
      if (end != value.c_str() && secs >= 0) {
        *static_cast<std::optional<milliseconds>*>(user) = milliseconds(secs * 1000);
      }
    }
  }
  return size * nmemb;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

class HttpExporter final : public SpanExporter {
 public:
  HttpExporter(HttpExporterOptions options, CURL* curl, curl_slist* headers, bool gzip,
               std::string ca_file, std::string client_cert, std::string client_key)
      : options_(std::move(options)),
        curl_(curl),
        headers_(headers),
        gzip_(gzip),
        ca_file_(std::move(ca_file)),
        client_cert_(std::move(client_cert)),
        client_key_(std::move(client_key)) {}

  ~HttpExporter() override {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }

  Status Export(const Context& ctx, const std::vector<SpanDataPtr>& spans) override {
    std::lock_guard lock(mu_);
    if (shut_down_) return Fail("exporter is shut down");
    if (spans.empty()) return {};
    std::string body = EncodeTraceRequest(options_.resource, spans);
    if (gzip_) body = TRY(Gzip(body));
    Context bounded = ctx.WithTimeout(options_.timeout);
    milliseconds backoff(250);
    for (;;) {
      auto remaining = bounded.Remaining();
      if (bounded.Done() || !remaining || *remaining <= SteadyClock::duration::zero()) {
        return Fail("export timed out");
      }
      Attempt a = Post(bounded, body, std::chrono::duration_cast<milliseconds>(*remaining));
      if (a.ok) return {};
      if (!a.retryable) return Fail(a.error);
      milliseconds wait = a.retry_after.value_or(backoff);
      if (bounded.Remaining().value_or(SteadyClock::duration::zero()) <= wait) return Fail(a.error);
      if (bounded.WaitFor(wait)) return Fail(a.error);
      backoff = std::min(backoff * 2, milliseconds(5000));
    }
  }

  Status Shutdown(const Context&) override {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    return {};
  }

 private:
  Attempt Post(const Context& ctx, const std::string& body, milliseconds timeout) {
    CURL* c = curl_;
    curl_easy_reset(c);
    std::optional<milliseconds> retry_after;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, options_.endpoint.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &retry_after);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
    if (!client_cert_.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, client_cert_.c_str());
    if (!client_key_.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, client_key_.c_str());

    Attempt a;
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      // The context ended first: its deadline and curl's own time-out are the same instant.
      const Error ended = ctx.Err().value_or(Error("cancelled"));
      a.error =
          IsDeadlineExceeded(ended) ? "export timed out" : "export failed: " + ended.Message();
      return a;
    }
    if (rc != CURLE_OK) {
      a.error = std::string("export failed: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
      a.retryable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR ||
                    rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
                    rc == CURLE_COULDNT_RESOLVE_HOST;
      return a;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      a.ok = true;
      return a;
    }
    a.error = "export failed: HTTP status " + std::to_string(status);
    a.retryable = status == 429 || status == 502 || status == 503 || status == 504;
    a.retry_after = retry_after;
    return a;
  }

  std::mutex mu_;
  HttpExporterOptions options_;
  CURL* curl_;
  curl_slist* headers_;
  bool gzip_;
  std::string ca_file_, client_cert_, client_key_;
  bool shut_down_ = false;
};

}  // namespace

Result<std::shared_ptr<SpanExporter>> NewHttpExporter(HttpExporterOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return Fail("cannot initialise the HTTP client");
  bool gzip = OtlpEnv("COMPRESSION") == "gzip";
  curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next) headers = next;
    return next != nullptr;
  };
  bool ok = add("Content-Type: application/x-protobuf") && add("Expect:");
  if (gzip) ok = ok && add("Content-Encoding: gzip");
  for (const auto& [name, value] : options.headers) {
    // A line break would start a header of its own.
    if ((name + value).find_first_of("\r\n") != std::string::npos) ok = false;
    ok = ok && add(name + ": " + value);
  }
  CURL* curl = ok ? curl_easy_init() : nullptr;
  if (!curl) {
    curl_slist_free_all(headers);
    return Fail("cannot initialise the HTTP client");
  }
  return std::make_shared<HttpExporter>(std::move(options), curl, headers, gzip,
                                        OtlpEnv("CERTIFICATE"), OtlpEnv("CLIENT_CERTIFICATE"),
                                        OtlpEnv("CLIENT_KEY"));
}

}  // namespace tessary::platform::otel
