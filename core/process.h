#pragma once
// Child processes: posix_spawn with an argv vector (never a shell), every descriptor above
// 2 closed in the child, pipes as asio stream descriptors and a pidfd for the exit. A child
// whose owner goes away (destroyed, or its awaiting task cancelled) is killed and reaped.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.h"
#include "core/runtime.h"

namespace vorn {

enum class ChildStream { Inherit, Null, Pipe };

struct ChildOptions {
  std::vector<std::string> argv;          // argv[0] is the program: a path, or a name looked up in PATH
  ChildStream in = ChildStream::Inherit;  // the program's own standard input by default
  ChildStream out = ChildStream::Null;
  ChildStream err = ChildStream::Null;
  std::optional<std::string> cwd;
  // The child leads a process group of its own, and killing it kills the whole group: for
  // tools that start helpers of their own (yt-dlp runs ffmpeg).
  bool own_process_group = false;
};

struct ExitStatus {
  int code = -1;   // exit code when the child exited
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;  // "exit status: 1" / "signal: 9"
};

class Child {
 public:
  static Result<Child> spawn(const ChildOptions& opts);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  boost::asio::posix::stream_descriptor& stdout_pipe() { return *out_; }
  boost::asio::posix::stream_descriptor& stderr_pipe() { return *err_; }
  bool has_stdout() const { return out_.has_value(); }
  bool has_stderr() const { return err_.has_value(); }

  // Awaits the exit. When the awaiting task is cancelled the child is killed and reaped
  // and the cancellation propagates.
  rt::Task<ExitStatus> wait();

  // SIGKILL, then reap. Idempotent.
  void kill();

  // Waits for the exit on the calling thread, for children of plain threads (never call it
  // from a worker of the runtime).
  ExitStatus wait_blocking();

 private:
  Child() = default;
  void reap_blocking();

  pid_t pid_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  ExitStatus status_{};
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> out_;
  std::optional<boost::asio::posix::stream_descriptor> err_;
};

// Reads a pipe line by line (LF; a trailing CR is kept for the caller to decide).
class LineReader {
 public:
  explicit LineReader(boost::asio::posix::stream_descriptor& d) : d_(d) {}
  // The next line without its LF; nullopt at end of stream (a last unterminated line is
  // returned first).
  rt::Task<std::optional<std::string>> next();
  // Splits on CR as well as LF (progress output redraws lines with CR).
  void split_on_cr(bool on) { cr_ = on; }

 private:
  boost::asio::posix::stream_descriptor& d_;
  std::string buf_;
  bool eof_ = false;
  bool cr_ = false;
};

// Reads a pipe to its end.
rt::Task<std::string> read_all(boost::asio::posix::stream_descriptor& d);

struct ChildOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end, collecting the streams marked Pipe.
rt::Task<Result<ChildOutput>> run_child(ChildOptions opts);

// Decodes bytes as UTF-8, replacing invalid sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn
