/*
 * Checks the asset helpers case by case: which request paths reach a file under the page folder,
 * which content type each extension gets, which addresses count as the app's own, and that the
 * runtime script carries its environment and key.
 */
#include "internal/platform/desktop/assets.h"

#include <gtest/gtest.h>

#include "internal/platform/desktop/desktop.h"

namespace tessary::platform::desktop {
namespace {

TEST(Assets, RequestPathsMapOntoThePageFolderOnly) {
  struct Case {
    const char* path;
    const char* resource;  // empty: refused
  } cases[] = {
      {"/", "/page/index.html"},
      {"", "/page/index.html"},
      {"/index.html", "/page/index.html"},
      {"/assets/index-4f2a.js", "/page/assets/index-4f2a.js"},
      {"/assets/a%20b.css", "/page/assets/a b.css"},
      {"/icon.png?v=3", "/page/icon.png"},
      {"/database-logos/sqlite.svg#x", "/page/database-logos/sqlite.svg"},
      {"/../secret", ""},
      {"/assets/../../x", ""},
      {"/assets/%2e%2e/x", ""},
      {"/./index.html", ""},
      {"/assets//x.js", ""},
      {"/a%00b", ""},
      {"/a%zzb", ""},
      {"/a%4", ""},
      {"/a\\b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The folder is given with a trailing slash, which is dropped, so each expected resource
    // starts "/page/" once.
    auto r = AssetResource("/page/", c.path);
    if (*c.resource) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.resource);
    } else {
      // The streamed *r is evaluated only when the check fails, that is when a resource was given,
      // and shows that resource.
      EXPECT_FALSE(r) << *r;
    }
  }
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/p/index.html", "text/html; charset=utf-8"},
      {"/p/assets/index-x.js", "text/javascript; charset=utf-8"},
      {"/p/A.CSS", "text/css; charset=utf-8"},
      {"/p/logo.svg", "image/svg+xml"},
      {"/p/icon.png", "image/png"},
      {"/p/font.woff2", "font/woff2"},
      {"/p/LICENSE", "application/octet-stream"},
      {"/p.d/LICENSE", "application/octet-stream"},
  };
  // "/p/A.CSS" checks that extensions match in any case, and "/p.d/LICENSE" that a dot in a folder
  // name is not taken as an extension.
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

TEST(Assets, OnlyTheAppsOwnOriginCounts) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"tessary://app/", true},
      {"tessary://app", true},
      {"tessary://app/assets/x.js?y#z", true},
      {"tessary://app?x", true},
      {"tessary://app.example/", false},
      {"tessary://app:8080/", false},
      {"tessary://other/", false},
      {"https://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAppAddress(c.uri), c.app) << c.uri;
  EXPECT_EQ(AppAddress("/"), "tessary://app/");
  // A path without a leading slash gets one.
  EXPECT_EQ(AppAddress("settings"), "tessary://app/settings");
}

TEST(Assets, RuntimeScriptCarriesTheEnvironment) {
  std::string script = PageRuntimeScript("0123abcd");
  // "amd64" is what the script carries on an x86_64 build.
  EXPECT_NE(script.find(R"(env: { os: "linux", arch: "amd64", platform: "desktop" })"),
            std::string::npos);
  EXPECT_NE(script.find(R"(transport: "webkit")"), std::string::npos);
  // The key is put into the script's text as a quoted string literal.
  EXPECT_NE(script.find(R"(const key = "0123abcd";)"), std::string::npos);
  EXPECT_NE(script.find("send({ frame: key, object, method, args })"), std::string::npos);
}

}  // namespace
}  // namespace tessary::platform::desktop
