/*
 * Spawns a program with its output redirected into two pipes, and collects that output on a reader
 * thread while the test thread waits, signals and reaps. The reader appends to two strings under a
 * mutex and notifies a condition variable, on which the text waits sleep. The exit status is kept
 * apart from this, without a lock, so waiting, signalling and destruction belong to one thread.
 * Reaping and the end of output are separate events, and a successful wait needs both.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agentkit/runtime/thread.h"

extern char** environ;

namespace tests::support {
namespace {

// Builds "NAME=value" strings through a map, so a name occurs once. The prefixes filter inherited
// variables alone; `options.env` is applied last and can therefore set a name that a prefix has
// just dropped.
std::vector<std::string> BuildEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.inheritEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      bool drop = false;
      for (const auto& prefix : options.unsetPrefixes) {
        if (name.compare(0, prefix.size(), prefix) == 0) drop = true;
      }
      if (!drop) vars[name] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null
// pointer marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program, const ChildOptions& options,
                                                  std::string* error) {
  auto fail = [&](const std::string& what, int err) -> std::unique_ptr<ChildProcess> {
    if (error != nullptr) *error = what + ": " + std::strerror(err);
    return nullptr;
  };
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    // close() may overwrite errno, so the reason is saved before the first pipe is released.
    int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return fail("pipe", e);
  }

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = BuildEnvironment(options);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added: the pipe ends must be copied to 1 and 2 before
  // everything from 3 up is closed. The copies do not inherit close-on-exec, so they survive into
  // the program.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Nothing else of the test process reaches the child: a descriptor opened without
  // close-on-exec (libcoap's sockets, for one) would otherwise keep a test device's port bound
  // in the child after the test closed it, and datagrams to it would no longer be refused.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // The child starts with no signal blocked and every signal at its default action, whatever
  // the test process has done with its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so `rc` is what gets reported.
  // It does not search PATH; `program` has to be a usable path.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or the reader would never see the end of the output
  // after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return fail("posix_spawn " + program, rc);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out_pipe[0], err_pipe[0]));
}

// `reader_` is the last member declared, so the mutex, strings and flags it uses exist before the
// thread starts. The thread takes over both descriptors and closes them.
ChildProcess::ChildProcess(pid_t pid, int out_fd, int err_fd)
    : pid_(pid), reader_([this, out_fd, err_fd] { ReadOutput(out_fd, err_fd); }) {}

// An unreaped child is killed and reaped first, then the reader is told to stop and joined,
// because it uses this object's members. Without the join, destroying a running std::thread would
// terminate the test process.
ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_reading_ = true;
  }
  reader_.join();
}

void ChildProcess::ReadOutput(int out_fd, int err_fd) {
  agentkit::runtime::SetCurrentThreadName("child-output");
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_reading_) break;
    }
    // A bounded wait, so that the destructor can stop a reader whose pipe a grandchild holds.
    int ready = poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is also answered with a read, since a closed pipe can still hold data; the end
      // is recognised by read() returning 0.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll() ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Set on whichever way the loop ended, so that waiters wake up instead of sleeping until their
  // time limit.
  output_ended_ = true;
  changed_.notify_all();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool ChildProcess::WaitFor(const std::string& text, bool err, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait ends on a match or on the end of output, so the text is searched again, still under
  // the lock, to tell the two apart.
  return changed_.wait_for(lock, timeout, [&] {
    return (err ? err_ : out_).find(text) != std::string::npos || output_ended_;
  }) && (err ? err_ : out_).find(text) != std::string::npos;
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, false, timeout);
}

// `holds` runs with `mu_` held, and once more after the wait, so it must not call Stdout() or
// Stderr() on this object, which would lock the same mutex again.
bool ChildProcess::WaitForStdout(const std::function<bool(const std::string&)>& holds,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return holds(out_) || output_ended_; }) && holds(out_);
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, true, timeout);
}

bool ChildProcess::Signal(int signal) {
  // Once reaped, the pid may be given to another process, so no signal is sent to it.
  if (status_) return false;
  return kill(pid_, signal) == 0;
}

// Collects the status once and remembers it, since a second waitpid for the same child would fail.
// False means still running, when not blocking, or a waitpid error. exit(3) gives exited = true,
// code = 3; SIGKILL gives exited = false, signal = 9, with code left at -1.
bool ChildProcess::Reap(bool block) {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  status_ = status;
  return true;
}

// One deadline covers both phases. Nullopt can also mean that the child was reaped but its pipes
// are still held open, for instance by a grandchild; `status_` is kept, and a later call goes
// straight to waiting for the output.
std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    // Checked after Reap, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_until(lock, deadline, [&] { return output_ended_; })) return std::nullopt;
  return status_;
}

RunResult Run(const std::string& program, const ChildOptions& options, std::chrono::milliseconds timeout) {
  RunResult result;
  std::string error;
  auto child = ChildProcess::Start(program, options, &error);
  if (!child) {
    result.status.exited = true;
    result.status.code = 127;
    result.err = error;
    return result;
  }
  std::optional<ExitStatus> status = child->Wait(timeout);
  if (!status) {
    result.timedOut = true;
    child->Signal(SIGKILL);
    // The second wait reaps the killed child and lets the reader finish, so the result includes
    // what was written before the kill. If this wait fails too, `status` keeps its defaults.
    status = child->Wait(std::chrono::seconds(10));
  }
  if (status) result.status = *status;
  result.out = child->Stdout();
  result.err = child->Stderr();
  return result;
}

}  // namespace tests::support
