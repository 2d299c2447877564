// Serving the embedded page: address checks, resource paths, content types, the page runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform::desktop {

// The app's origin and the start address of its page.
inline constexpr std::string_view kOrigin = "tessary://app";

// True for addresses on the app's own origin ("tessary://app/...").
bool IsAppAddress(std::string_view uri);

// The full address of a start path ("/" gives "tessary://app/").
std::string AppAddress(std::string_view path);

// The resource that serves a request path under the page folder: "/" and "" give index.html;
// percent escapes are decoded; a path with an empty, "." or ".." segment, a NUL or a backslash
// gives nothing.
std::optional<std::string> AssetResource(std::string_view folder, std::string_view path);

// The Content-Type of a served file, by its extension.
std::string ContentType(std::string_view path);

// The policy used when the application gives none.
extern const std::string_view kDefaultContentSecurityPolicy;

// The script injected before the page's own, into the main frame only: window.__tessary with the
// environment, the transport name, call(object, method, args), which posts a bound call with the
// main frame's key (the shell refuses calls without it), and emit(name, data), which hands events
// to the handlers registered with on(name, handler) (that returns a function removing the
// handler).
std::string PageRuntimeScript(std::string_view frame_key);

}  // namespace tessary::platform::desktop
