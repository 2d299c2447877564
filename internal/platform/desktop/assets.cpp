/*
 * Maps the page's requests onto files under the page folder and describes them for the shell.
 * IsAppAddress and AppAddress check and build addresses on kOrigin. AssetResource cuts off the
 * query and fragment, decodes escapes and then refuses any path that could leave the folder.
 * ContentType picks the header value from the served file's extension. PageRuntimeScript fills two
 * placeholders of a fixed script with the build's architecture and the frame key.
 */
#include "internal/platform/desktop/assets.h"

#include <array>
#include <cctype>
#include <utility>

namespace tessary::platform::desktop {

// Everything comes from the app's own origin; only styles may be inline, images may also come from
// data: and blob: addresses, fonts from data: and workers from blob:.
const std::string_view kDefaultContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool IsAppAddress(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string AppAddress(std::string_view path) {
  std::string out(kOrigin);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes into out; false on a malformed escape.
bool Unescape(std::string_view s, std::string& out) {
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' with fewer than two following characters, as in "a%4", is malformed, as is one
    // followed by a non-hex digit, as in "%zz".
    int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> AssetResource(std::string_view folder, std::string_view path) {
  // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the file
  // name.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  std::string p = "/";
  // Decoding comes before the checks below, so "%2e%2e" is judged as "..", "%00" as a NUL and
  // "%2f" as a separator; p keeps a leading '/' so the segment loop starts at index 1.
  if (!Unescape(path.starts_with('/') ? path.substr(1) : path, p)) return std::nullopt;
  if (p == "/") p = "/index.html";
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return std::nullopt;
  // Every segment must name something: no empty, "." or ".." segment.
  std::size_t start = 1;
  // The last segment is walked too; a trailing slash leaves an empty final segment, so "/a/" is
  // refused.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  std::string out(folder);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + p;
}

std::string ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  // Only the last path segment is searched for a dot, so "/p.d/LICENSE" has no extension; "A.CSS"
  // is lowered to ".css" and "x.tar.gz" takes ".gz".
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

// Handlers are copied with Array.from before emit runs them, so one added or removed meanwhile
// does not change that round; a handler's throw is rethrown from a timer so the others still run.
std::string PageRuntimeScript(std::string_view frame_key) {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  // The key stays in this closure: no function the page can reach shows it in its text, and the
  // handler and bind are taken before any script of the page runs.
  std::string script = R"JS((() => {
  "use strict";
  const key = "@KEY@";
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessary;
  const send = bridge ? bridge.postMessage.bind(bridge) : null;
  const handlers = new Map();
  window.__tessary = {
    env: { os: "linux", arch: "@ARCH@", platform: "desktop" },
    transport: "webkit",
    call(object, method, args) {
      if (!send) return Promise.reject(new Error("desktop bridge unavailable"));
      return send({ frame: key, object, method, args });
    },
    on(name, handler) {
      let set = handlers.get(name);
      if (!set) {
        set = new Set();
        handlers.set(name, set);
      }
      set.add(handler);
      return () => set.delete(handler);
    },
    emit(name, data) {
      const set = handlers.get(name);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try {
          handler(data);
        } catch (err) {
          setTimeout(() => { throw err; });
        }
      }
    },
  };
})();
)JS";
  // The arch goes in before the key, so a key whose text held "@ARCH@" is left as it is; each
  // placeholder occurs once in the script.
  script.replace(script.find("@ARCH@"), 6, arch);
  script.replace(script.find("@KEY@"), 5, frame_key);
  return script;
}

}  // namespace tessary::platform::desktop
