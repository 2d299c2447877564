/*
 * Table-driven test of ChooseRenderer: each case gives an environment as a map and a probe result,
 * then checks whether GL is judged to be drawn by the processor, which soft settings are to be
 * set, and the compositing flag that results. The Getenv lambda reads only the case's map, so the
 * test never touches the real environment or loads a GL library. A probe without a render node
 * counts as software whatever renderer name it carries.
 */
#include "internal/platform/desktop/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace tessary::platform::desktop {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The three settings in the order ChooseRenderer emits them, which is kSoftSettings' order;
// EXPECT_EQ on vectors also compares order, so reordering either list breaks every software case.
const Vars kAllSoft = {{"GSK_RENDERER", "cairo"},
                       {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                       {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};

TEST(RendererTest, SoftSettingsOnlyWhereGlIsDrawnByTheProcessor) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    GlProbe probe;
    bool software;
    Vars set;
    bool no_compositing;
  };
  // The name contains none of llvmpipe, softpipe, swrast or software, so with a render node
  // present this probe counts as hardware GL.
  const GlProbe gpu{true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"};
  // A variable the user set is left out of set, and no_compositing follows the value as it will
  // stand: the user's "0" keeps compositing on, while on hardware a user's "1" still gives true
  // although nothing is set.
  const Case cases[] = {
      {"no render node", {}, {false, ""}, true, kAllSoft, true},
      {"llvmpipe", {}, {true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, true, kAllSoft, true},
      {"softpipe", {}, {true, "softpipe"}, true, kAllSoft, true},
      {"a software rasteriser by name", {}, {true, "Software Rasterizer"}, true, kAllSoft, true},
      {"hardware GL keeps the defaults", {}, gpu, false, {}, false},
      // A render node whose renderer could not be asked is taken as the hardware it claims.
      {"render node, renderer unknown", {}, {true, ""}, false, {}, false},
      {"software forced on hardware", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, gpu, true, kAllSoft, true},
      {"forcing switched off", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, gpu, false, {}, false},
      {"gallium's software driver", {{"GALLIUM_DRIVER", "llvmpipe"}}, gpu, true, kAllSoft, true},
      {"the user's renderer wins",
       {{"GSK_RENDERER", "ngl"}},
       {false, ""},
       true,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       true},
      {"the user keeps compositing",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
       {false, ""},
       true,
       {{"GSK_RENDERER", "cairo"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       false},
      // Set but empty is still the user's own value.
      {"an empty variable is the user's",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
       {false, ""},
       true,
       {{"GSK_RENDERER", "cairo"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       true},
      {"the user's own choice on hardware",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       gpu,
       false,
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns nullopt only for an absent key; a key with an empty string stays present, which the
    // empty-variable case relies on.
    Getenv env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // ChooseRenderer only decides; the setenv step lives in PrepareRenderer and is not run here.
    RendererChoice choice = ChooseRenderer(env, c.probe);
    EXPECT_EQ(choice.software, c.software);
    EXPECT_EQ(choice.set, c.set);
    EXPECT_EQ(choice.no_compositing, c.no_compositing);
  }
}

}  // namespace
}  // namespace tessary::platform::desktop
