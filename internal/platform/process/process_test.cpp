// The child runner on real programs (/bin/sh).
#include "internal/platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace tessary::platform::process {
namespace {

Command Shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, Environ()}; }

std::string Lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST(Run, StreamsOutputAndReportsTheExit) {
  struct Case {
    std::string script;
    std::string want_out;
    std::string want_err_output;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"printf hello; printf ' world'", "hello world", "", ""},
      {"printf partial; echo oops >&2; exit 3", "partial", "oops\n", "exit status 3"},
      {"kill -TERM $$", "", "", "signal: terminated"},
      {"printf \"$TESSARY_PROCESS_TEST\"", "from the environment", "", ""},
      {"cat", "", "", ""},  // standard input is empty
      // Many small writes, some while the reader pauses to let them gather, arrive whole.
      {"i=1; while [ $i -le 3000 ]; do echo $i; i=$((i+1)); done; printf done >&2", Lines(3000),
       "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Command cmd = Shell(c.script);
    cmd.env.push_back("TESSARY_PROCESS_TEST=from the environment");
    std::string out;
    auto r = process::Run(
        Context::Background(), cmd,
        [&](std::string_view d) {
          out.append(d);
          return Status();
        },
        1024);
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(r.error_output, c.want_err_output);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Message();
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().Message(), c.want_error);
    }
  }
}

TEST(Run, StreamsLargeOutputWithoutHoldingIt) {
  // 8 MiB through the pipe, while 1 MiB of error output is read alongside and mostly dropped.
  Command cmd = Shell("head -c 1048576 /dev/zero >&2 & head -c 8388608 /dev/zero; wait");
  std::size_t total = 0, largest = 0;
  auto r = process::Run(
      Context::Background(), cmd,
      [&](std::string_view d) {
        total += d.size();
        largest = std::max(largest, d.size());
        return Status();
      },
      100);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(total, 8388608u);
  EXPECT_LE(largest, kReadChunk);
  EXPECT_LT(largest, total);
  EXPECT_EQ(r.error_output.size(), 100u);
  EXPECT_TRUE(r.error_output_cut);
}

TEST(Run, MissingProgramFailsToStart) {
  auto r = process::Run(
      Context::Background(), {"/nonexistent/tool", {}, Environ()},
      [](std::string_view) { return Status(); }, 100);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "fork/exec /nonexistent/tool: No such file or directory");
}

TEST(Run, WriterFailureKillsTheChild) {
  // The child would run for a minute; the first chunk's failure ends it at once.
  Command cmd = Shell("while :; do echo data; done");
  auto r = process::Run(
      Context::Background(), cmd, [](std::string_view) -> Status { return Fail("disk full"); },
      100);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "disk full");
}

TEST(Run, CancelKillsAndReaps) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> started{false};
  // The child writes once and then sleeps: only the kill can end it before the minute is up.
  Command cmd = Shell("echo started; exec sleep 60");
  std::thread canceller;
  auto r = process::Run(
      ctx, cmd,
      [&](std::string_view) {
        if (!started.exchange(true)) canceller = std::thread([c = cancel] { c(); });
        return Status();
      },
      100);
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(IsCanceled(r.status.error()));
  // A context that has already ended starts nothing.
  auto again = process::Run(
      ctx, Shell("echo never"), [](std::string_view) { return Status(); }, 100);
  ASSERT_FALSE(again.status);
  EXPECT_TRUE(IsCanceled(again.status.error()));
}

}  // namespace
}  // namespace tessary::platform::process
