#include "internal/platform/desktop/renderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace tessary::platform::desktop {

namespace {

// The soft settings, in the order they are set.
constexpr std::pair<const char*, const char*> kSoftSettings[] = {
    {"GSK_RENDERER", "cairo"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// A switch variable that is on: set, not empty, and neither "0" nor "false".
bool On(const std::optional<std::string>& value) {
  return value && !value->empty() && *value != "0" && Lower(*value) != "false";
}

bool SoftwareName(std::string_view renderer) {
  std::string name = Lower(renderer);
  for (std::string_view soft : {"llvmpipe", "softpipe", "swrast", "software"}) {
    if (name.find(soft) != std::string::npos) return true;
  }
  return false;
}

bool Software(const Getenv& env, const GlProbe& probe) {
  if (On(env("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (auto gallium = env("GALLIUM_DRIVER"); gallium && SoftwareName(*gallium)) return true;
  if (!probe.render_node) return true;
  return SoftwareName(probe.renderer);
}

bool HasRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The GL renderer's name as a headless EGL context reports it; empty when EGL cannot be asked.
// The library is opened only here, so that a machine without it still starts.
std::string AskRenderer() {
  void* lib = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return "";
  auto sym = [lib](const char* name) { return dlsym(lib, name); };
  auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(sym("eglGetProcAddress"));
  auto get_display = reinterpret_cast<PFNEGLGETDISPLAYPROC>(sym("eglGetDisplay"));
  auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(sym("eglInitialize"));
  auto bind_api = reinterpret_cast<PFNEGLBINDAPIPROC>(sym("eglBindAPI"));
  auto choose = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(sym("eglChooseConfig"));
  auto create = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(sym("eglCreateContext"));
  auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(sym("eglMakeCurrent"));
  auto destroy = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(sym("eglDestroyContext"));
  auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(sym("eglTerminate"));
  std::string name;
  if (get_proc && get_display && initialize && bind_api && choose && create && make_current &&
      destroy && terminate) {
    EGLDisplay display = EGL_NO_DISPLAY;
    // Surfaceless where the library offers it: no window system is needed to ask.
    if (auto platform = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            get_proc("eglGetPlatformDisplayEXT"))) {
      display = platform(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) display = get_display(EGL_DEFAULT_DISPLAY);
    EGLint major = 0, minor = 0;
    if (display != EGL_NO_DISPLAY && initialize(display, &major, &minor)) {
      const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
      const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      EGLConfig config = nullptr;
      EGLint configs = 0;
      if (bind_api(EGL_OPENGL_ES_API) && choose(display, config_attrs, &config, 1, &configs)) {
        EGLContext context =
            create(display, configs > 0 ? config : nullptr, EGL_NO_CONTEXT, context_attrs);
        if (context != EGL_NO_CONTEXT) {
          using GetString = const unsigned char* (*)(unsigned int);
          auto get_string = reinterpret_cast<GetString>(get_proc("glGetString"));
          constexpr unsigned int kGlRenderer = 0x1F01;
          if (get_string && make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            if (const unsigned char* text = get_string(kGlRenderer)) {
              name = reinterpret_cast<const char*>(text);
            }
            make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
          }
          destroy(display, context);
        }
      }
      terminate(display);
    }
  }
  // The driver stays loaded: unloading it while its threads may still run is not safe.
  return name;
}

}  // namespace

RendererChoice ChooseRenderer(const Getenv& env, const GlProbe& probe) {
  RendererChoice choice;
  choice.software = Software(env, probe);
  if (choice.software) {
    for (const auto& [name, value] : kSoftSettings) {
      if (!env(name)) choice.set.emplace_back(name, value);
    }
  }
  std::optional<std::string> compositing = env("WEBKIT_DISABLE_COMPOSITING_MODE");
  for (const auto& [name, value] : choice.set) {
    if (name == "WEBKIT_DISABLE_COMPOSITING_MODE") compositing = value;
  }
  choice.no_compositing = On(compositing);
  return choice;
}

GlProbe ProbeGl() {
  GlProbe probe;
  probe.render_node = HasRenderNode();
  // Without a render node GL is drawn by the processor whatever the library says.
  if (probe.render_node) probe.renderer = AskRenderer();
  return probe;
}

const RendererChoice& PrepareRenderer() {
  static const RendererChoice choice = [] {
    Getenv env = [](std::string_view name) -> std::optional<std::string> {
      const char* value = std::getenv(std::string(name).c_str());
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // The variables that decide alone are read first, so that no GL library is loaded for them.
    GlProbe probe;
    if (!On(env("LIBGL_ALWAYS_SOFTWARE"))) probe = ProbeGl();
    RendererChoice choice = ChooseRenderer(env, probe);
    for (const auto& [name, value] : choice.set) ::setenv(name.c_str(), value.c_str(), 0);
    return choice;
  }();
  return choice;
}

}  // namespace tessary::platform::desktop
