// The child-process helper the process-level tests stand on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace tests::support {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, CapturesOutputEnvironmentAndWorkingDirectory) {
  ChildOptions options;
  // The child's shell expands GREETING, so the output shows that the variable reached its
  // environment.
  options.args = {"-c", "echo \"out $GREETING\"; pwd; echo err >&2; exit 3"};
  options.env = {{"GREETING", "hello"}};
  options.workingDirectory = "/";
  RunResult r = tests::support::Run("/bin/sh", options, 10s);
  EXPECT_FALSE(r.timedOut);
  // A normal exit: the code is 3 and the signal 0. A child ended by a signal has false, -1 and the
  // signal number instead.
  EXPECT_EQ(r.status, (ExitStatus{true, 3, 0}));
  EXPECT_EQ(r.out, "out hello\n/\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcess, UnsetPrefixesAndNoInheritance) {
  ::setenv("CHILDTEST_DROP", "x", 1);
  ChildOptions options;
  options.args = {"-c", "echo \"[$CHILDTEST_DROP][$KEEP]\""};
  options.unsetPrefixes = {"CHILDTEST_"};
  options.env = {{"KEEP", "k"}};
  // An unset variable expands to nothing, so the first pair of brackets is empty although this
  // process has the variable set.
  EXPECT_EQ(tests::support::Run("/bin/sh", options, 10s).out, "[][k]\n");
  options.inheritEnvironment = false;
  options.args = {"-c", "echo \"[$HOME]\""};
  EXPECT_EQ(tests::support::Run("/bin/sh", options, 10s).out, "[]\n");
  ::unsetenv("CHILDTEST_DROP");
}

TEST(ChildProcess, WaitTimesOutAndSignalEnds) {
  ChildOptions options;
  // With exec, sleep takes over the shell's process, so SIGTERM hits it directly and no sleep is
  // left behind.
  options.args = {"-c", "echo ready; exec sleep 30"};
  auto child = ChildProcess::Start("/bin/sh", options);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->WaitForStdout("ready", 10s));
  EXPECT_FALSE(child->WaitForStdout("never", 20ms));
  // A wait that times out leaves the child running, so it can still be signalled and waited for.
  EXPECT_FALSE(child->Wait(20ms));
  EXPECT_TRUE(child->Signal(SIGTERM));
  auto status = child->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{false, -1, SIGTERM}));
  EXPECT_FALSE(child->Signal(SIGTERM));  // reaped: no signal to a recycled pid
}

TEST(ChildProcess, DestructorKillsARunningChild) {
  ChildOptions options;
  options.args = {"30"};
  auto child = ChildProcess::Start("/bin/sleep", options);
  ASSERT_TRUE(child);
  pid_t pid = child->Pid();
  child.reset();
  // Signal 0 only asks whether the pid exists. A killed but unreaped child would still be found,
  // so this checks both steps.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST(ChildProcess, InheritsOnlyTheStandardDescriptors) {
  // A descriptor without close-on-exec, as libraries open them.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A lower number would be a standard descriptor, which the child is meant to have.
  ASSERT_GE(leaky, 3);
  ChildOptions options;
  options.args = {"30"};
  auto child = ChildProcess::Start("/bin/sleep", options);
  ::close(leaky);
  ASSERT_TRUE(child);
  // The program may hold a descriptor of its own for a moment while it starts (the C library
  // reads the locale files); an inherited one stays for good.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  // Up to 200 looks 10 ms apart, about two seconds. The set is rebuilt each time, so a descriptor
  // closed since the last look drops out.
  for (int attempt = 0; attempt < 200; ++attempt) {
    fds.clear();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->Pid()) + "/fd")) {
      fds.insert(entry.path().filename().string());
    }
    if (fds == standard) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, standard);
}

TEST(ChildProcess, MissingProgram) {
  std::string error;
  EXPECT_FALSE(ChildProcess::Start("/nonexistent/program", {}, &error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
  // Run reports a program that cannot be started as exit code 127, the shell's code for a command
  // not found.
  EXPECT_EQ(tests::support::Run("/nonexistent/program", {}).status.code, 127);
}

}  // namespace
}  // namespace tests::support
