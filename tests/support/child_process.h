// A child process for tests: starts a program with given arguments, environment and working
// directory, captures its standard output and standard error, sends it signals and waits for
// it with a time limit. The destructor kills a child that is still running and reaps it, so
// a failing test never leaves a process behind.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tests::support {

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise killed by `signal`
  int code = -1;        // the exit status when exited
  int signal = 0;       // the terminating signal when not exited

  bool operator==(const ExitStatus&) const = default;
};

struct ChildOptions {
  std::vector<std::string> args;  // after the program name
  // The child's environment: the parent's (when inheritEnvironment) without the variables
  // whose names start with one of unsetPrefixes, then `env` on top.
  bool inheritEnvironment = true;
  std::vector<std::string> unsetPrefixes;
  std::map<std::string, std::string> env;
  std::string workingDirectory;  // empty: the parent's
};

class ChildProcess {
 public:
  // Starts `program`; nullptr when it cannot be started (with the reason in *error).
  static std::unique_ptr<ChildProcess> Start(const std::string& program, const ChildOptions& options,
                                             std::string* error = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the output holds `text`; false when the time is up or the output has ended
  // without it.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until `holds` accepts the standard output so far; it runs whenever output arrives.
  bool WaitForStdout(const std::function<bool(const std::string&)>& holds, std::chrono::milliseconds timeout);

  // Sends `signal` to a child that has not been reaped yet.
  bool Signal(int signal);

  // Waits for the child to end and for its output to be read to the end; nullopt when the
  // time is up first (the child keeps running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd);
  void ReadOutput(int out_fd, int err_fd);
  bool WaitFor(const std::string& text, bool err, std::chrono::milliseconds timeout);
  bool Reap(bool block);

  pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;            // guarded by mu_
  std::string err_;            // guarded by mu_
  bool output_ended_ = false;  // guarded by mu_: both pipes reached their end
  bool stop_reading_ = false;  // guarded by mu_
  std::optional<ExitStatus> status_;  // set once the child is reaped; used by the test thread only
  std::thread reader_;
};

struct RunResult {
  bool timedOut = false;
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts `program`, waits up to `timeout` for it to end (killing it when it does not), and
// returns its status and output. A program that cannot be started gives code 127.
RunResult Run(const std::string& program, const ChildOptions& options,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tests::support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
