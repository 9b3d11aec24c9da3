#pragma once
// Child processes without a shell (unless the caller runs "/bin/bash" "-c"
// itself). Every child is reaped on every path, and its pipes are closed with
// the Child that owns them. A pipe or a start that fails for want of
// descriptors asks for relief and is tried once more (platform/descriptors.h).
// Spawning, Wait and Run's wait for output give the process-wide gate up
// (platform/gate.h): call them without another lock held unless the gate was
// given up first.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

struct SpawnOptions {
  // argv[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> argv;
  bool capture_stdout = false;  // else /dev/null
  bool capture_stderr = false;  // else /dev/null
};

class Child {
 public:
  // Starts the child. Errors: kIo "pipe: <strerror>" when a pipe for a
  // captured stream cannot be made; kNotFound `exec: "NAME": executable file
  // not found in $PATH` when a bare name is not on PATH (or `exec: "PATH": no
  // such file or directory`); kInvalidArgument for an empty argv; kUnavailable
  // for any other failure to start (`exec: "PATH": permission denied`,
  // "fork/exec PATH: <strerror>").
  static Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& options);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes; a child not yet waited for is killed and reaped.
  ~Child();

  int pid() const { return pid_; }
  // Read ends of the captured streams (-1 if not captured), owned by Child.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // Closes a read end early (the child then sees EPIPE on write).
  void CloseStdout();
  void CloseStderr();

  // Waits for the child to end and reaps it. Returns its exit status (0-255),
  // or -1 when a signal ended it. Later calls return the same value.
  int Wait();
  // Sends SIGKILL when the child still runs.
  void Kill();
  // The signal that ended the child; 0 when it exited or is not reaped yet.
  int term_signal() const { return term_signal_; }

 private:
  Child() = default;
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int term_signal_ = 0;
};

struct RunResult {
  int exit_code = 0;    // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended the child, 0 when it exited
  std::string out;      // captured stdout (empty when not captured)
  std::string err;      // captured stderr (empty when not captured)
};

// Runs a child to its end, draining both captured streams side by side so
// neither fills up.
Result<RunResult> Run(const SpawnOptions& options);

// How a child's end reads in a log line or an error text, the way a shell user
// knows it: "signal: killed" (the signal's description with a lower-case first
// letter) when term_signal > 0, else "exit status N" for an exit code N >= 0,
// else "wait: no exit status" (the child could not be waited for). Meant for a
// failed end; it gives "exit status 0" for a clean one. Any thread.
std::string ExitStatusText(int exit_code, int term_signal);

// Finds an executable on PATH as exec would; the errors as for Spawn.
Result<std::string> LookPath(const std::string& name);

// `path` as a word of a bash command line: unchanged when every character is in
// [A-Za-z0-9_./-+=:,@%], else in single quotes. Any thread.
std::string ShellWord(std::string_view path);

}  // namespace platform
