/*
 * Checks GtkAccelerator against a table. Each case pairs a "Mod+Key" input with its expected GTK
 * text, and an empty expectation means the conversion must fail.
 */
#include <gtest/gtest.h>

#include "internal/platform/desktop/desktop.h"

namespace tessary::platform::desktop {
namespace {

TEST(Accelerators, MenuFormTurnsIntoGtkForm) {
  struct Case {
    const char* in;
    const char* out;  // empty: refused
  } cases[] = {
      {"CmdOrCtrl+O", "<Control>o"},
      {"CmdOrCtrl+Shift+I", "<Control><Shift>i"},
      {"CmdOrCtrl+Return", "<Control>Return"},
      {"CmdOrCtrl+Shift+Return", "<Control><Shift>Return"},
      {"CmdOrCtrl+Alt+R", "<Control><Alt>r"},
      {"CmdOrCtrl+Alt+.", "<Control><Alt>period"},
      {"CmdOrCtrl+.", "<Control>period"},
      {"CmdOrCtrl+,", "<Control>comma"},
      {"Ctrl++", "<Control>plus"},
      {"F5", "F5"},
      {"Shift+PageDown", "<Shift>Page_Down"},
      {"Hyper+O", ""},
      {"CmdOrCtrl+Nothing", ""},
      {"CmdOrCtrl+", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the input that was being tried.
    SCOPED_TRACE(c.in);
    auto r = GtkAccelerator(c.in);
    if (*c.out) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.out);
    } else {
      // This fails only when r holds a value, so dereferencing r for the message is defined
      // whenever the message is printed.
      EXPECT_FALSE(r) << *r;
    }
  }
}

}  // namespace
}  // namespace tessary::platform::desktop
