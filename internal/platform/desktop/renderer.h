// The renderer choice made before GTK and WebKit start: where GL would be drawn by the processor
// (no GPU, or a software rasteriser), the toolkit draws with cairo and the web view without
// compositing or shared GPU buffers, which starts faster and takes far less memory there. On
// hardware GL the toolkit's defaults stay. Variables the user set are never replaced.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::platform::desktop {

// What the look at the machine's GL found.
struct GlProbe {
  bool render_node = false;  // a DRI render node exists (/dev/dri/renderD*)
  std::string renderer;      // the GL renderer's name; empty when it could not be asked
};

// Reads one environment variable; nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

struct RendererChoice {
  bool software = false;  // GL would be drawn by the processor
  // The variables to set: the soft settings the user has not set already.
  std::vector<std::pair<std::string, std::string>> set;
  // The web view composites nothing (the variables as they will stand say so).
  bool no_compositing = false;
};

// The choice for the machine the probe saw under the given environment.
RendererChoice ChooseRenderer(const Getenv& env, const GlProbe& probe);

// Looks at this machine: its render nodes and, where there is one, the GL renderer's name.
GlProbe ProbeGl();

// Probes, decides and sets the variables the first time; later calls give the same choice. Call
// it before other threads start (the program's first lines): it changes the environment.
// Application::Run calls it too.
const RendererChoice& PrepareRenderer();

}  // namespace tessary::platform::desktop
