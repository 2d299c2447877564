/*
 * Reads the reporting token and base address from the environment, falling back to build-time
 * values, and checks the address with libcurl's URL parser. Init then builds an HTTP trace
 * exporter and installs an ExceptionProcessor around it. Reporting stays off without error when
 * there is no token or TESSARY_VANTREL_DISABLED is "1"; an invalid address or a failed exporter
 * gives an error.
 */
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "internal/platform/otel/exporter.h"
#include "internal/platform/otel/otlp.h"
#include "internal/telemetry/build_settings.h"
#include "internal/telemetry/internal.h"
#include "internal/telemetry/processor.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::telemetry {

namespace otel = platform::otel;

namespace {

// An unset variable and an empty one both give the fallback.
std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// One part of a parsed URL; nullopt when absent.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // A part the URL lacks comes back as an error code, hence nullopt; a value it gives must be
  // released with curl_free.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<std::string> VantrelEndpoint(std::string_view base) {
  const Error invalid("invalid Vantrel endpoint");
  // An empty query or fragment ("?", "#") is still one.
  if (base.find_first_of("?#") != std::string_view::npos) return Fail(invalid);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the scheme check below rejects it with the
  // same error.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(),
                           CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(invalid);
  }
  auto scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  auto host = UrlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return Fail(invalid);
  // Credentials, login options, a query or a fragment each make the address invalid.
  if (UrlPart(url.get(), CURLUPART_USER) || UrlPart(url.get(), CURLUPART_PASSWORD) ||
      UrlPart(url.get(), CURLUPART_OPTIONS) || UrlPart(url.get(), CURLUPART_QUERY) ||
      UrlPart(url.get(), CURLUPART_FRAGMENT)) {
    return Fail(invalid);
  }
  bool loopback = *host == "127.0.0.1" || *host == "localhost";
  if (!(*scheme == "https" || (*scheme == "http" && loopback))) return Fail(invalid);
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed) + "/api/otel/v1/traces";
}

InitResult Init(const Context& /*ctx: set-up never blocks*/, std::string_view version) {
  InitResult setup;
  // Every return path leaves a callable shutdown, even when reporting stays off.
  setup.shutdown = [] {};
  std::string token = EnvOr("TESSARY_VANTREL_TOKEN", TESSARY_VANTREL_BUILTIN_TOKEN);
  std::string base = EnvOr("TESSARY_VANTREL_URL", TESSARY_VANTREL_BUILTIN_URL);
  if (token.empty()) return setup;
  if (const char* off = std::getenv("TESSARY_VANTREL_DISABLED");
      off && std::string_view(off) == "1") {
    return setup;
  }
  auto endpoint = VantrelEndpoint(base);
  if (!endpoint) {
    setup.error = endpoint.error();
    return setup;
  }
  otel::HttpExporterOptions options;
  options.endpoint = std::move(*endpoint);
  options.headers = {{"Authorization", "Bearer " + token}};
  // The HTTP timeout equals the deadline the processor's worker gives each export.
  options.timeout = ExceptionProcessor::kExportTimeout;
  options.resource = otel::ResourceFromEnvironment({
      {"service.name", std::string("tessary-app")},
      {"service.version", std::string(version)},
      {"os.type", std::string("linux")},
      {"telemetry.policy", std::string("exceptions-only")},
  });
  auto exporter = otel::NewHttpExporter(std::move(options));
  if (!exporter) {
    setup.error = Error("cannot initialize Vantrel exporter");
    return setup;
  }
  // The function Install returns replaces the no-op shutdown.
  setup.shutdown = Install(std::make_shared<ExceptionProcessor>(std::move(*exporter)));
  return setup;
}

}  // namespace tessary::telemetry
