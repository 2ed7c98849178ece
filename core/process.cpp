/*
 * Starts programs, reads their output in coroutines and collects their exit status. Child::spawn
 * prepares the pipes and spawn actions, then hands the parent's read ends to asio; LineReader or
 * read_all drains them and wait() fetches the status. run_child joins these steps. Signalling and
 * reaping happen only while pid_ is set and reaped_ is false, since a reaped pid may already
 * belong to another process.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

extern char** environ;

namespace vorn {
namespace asio = boost::asio;

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int p[2];
  // Both ends are close-on-exec from the start, so a program that another thread starts at this
  // moment cannot inherit them and hold the pipe open.
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::from_errno(errno).context("creating a pipe");
  return Pipe{Fd(p[0]), Fd(p[1])};
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sets only the field that applies: an exit with 1 gives code 1 and signal 0, a death by SIGKILL
// gives code -1 and signal 9.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal) return fmt::format("signal: {}", signal);
  return fmt::format("exit status: {}", code);
}

Result<Child> Child::spawn(const ChildOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Error("no program to run");
  // c_str() would end at the first NUL, so "a\0b" would reach the program as "a".
  for (const auto& a : opts.argv) {
    if (a.find('\0') != std::string::npos) return Error("an argument contains a NUL byte");
  }
  if (opts.cwd && opts.cwd->find('\0') != std::string::npos) return Error("the folder contains a NUL byte");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct FaGuard {
    posix_spawn_file_actions_t* f;
    ~FaGuard() { posix_spawn_file_actions_destroy(f); }
  } fa_guard{&fa};

  // What these still own closes when spawn returns. The parent's copy of a write end has to go, or
  // the reader would never see the end of the stream after the child exits.
  std::optional<Pipe> out_pipe, err_pipe, in_pipe;
  auto plan = [&](ChildStream how, int target, std::optional<Pipe>& pipe, bool child_reads) -> Status {
    switch (how) {
      case ChildStream::Inherit: return {};
      case ChildStream::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        return {};
      case ChildStream::Pipe: {
        auto p = make_pipe();
        if (!p) return std::move(p).error();
        pipe = std::move(*p);
        // The child runs the actions in the order they are added, so this copy onto 0, 1 or 2 must
        // come before the close of everything from 3 up. The copy is not close-on-exec and
        // survives into the program.
        posix_spawn_file_actions_adddup2(&fa, child_reads ? pipe->read.fd : pipe->write.fd, target);
        return {};
      }
    }
    return {};
  };
  if (auto s = plan(opts.in, 0, in_pipe, true); !s) return std::move(s).error();
  if (auto s = plan(opts.out, 1, out_pipe, false); !s) return std::move(s).error();
  if (auto s = plan(opts.err, 2, err_pipe, false); !s) return std::move(s).error();
  // Nothing of ours leaks into a child: the descriptors above 2 are all closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the blocked mask pass through exec, so these two go back to their default
  // action and the empty mask below unblocks all.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.own_process_group) {
    // Group 0 means a new group whose id is the child's pid, which is what lets kill() address it
    // as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno(rc).context(fmt::format("running {}", opts.argv[0]));

  Child c;
  // From here c owns the process: should a later step throw, its destructor kills and reaps the
  // child.
  c.pid_ = pid;
  c.group_ = opts.own_process_group;
  int pfd = pidfd_open(pid);
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    c.pidfd_.emplace(rt::executor(), pfd);
  }
  if (out_pipe) c.out_.emplace(rt::executor(), out_pipe->read.release());
  if (err_pipe) c.err_.emplace(rt::executor(), err_pipe->read.release());
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      reaped_(o.reaped_),
      status_(o.status_),
      pidfd_(std::move(o.pidfd_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  // A moved-from optional still holds a value, so the reset is what makes has_stdout() and
  // has_stderr() false on the source. Its pid_ of -1 keeps its destructor away from the child.
  o.pidfd_.reset();
  o.out_.reset();
  o.err_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    pidfd_ = std::move(o.pidfd_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    o.pidfd_.reset();
    o.out_.reset();
    o.err_.reset();
  }
  return *this;
}

Child::~Child() { kill(); }

void Child::reap_blocking() {
  if (pid_ < 0 || reaped_) return;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(st);
  reaped_ = true;
}

void Child::kill() {
  if (pid_ < 0 || reaped_) return;
  // Only while the leader is not reaped: its id cannot have passed to another group yet.
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reap_blocking();
}

ExitStatus Child::wait_blocking() {
  reap_blocking();
  return status_;
}

rt::Task<ExitStatus> Child::wait() {
  if (pid_ < 0) co_return status_;
  if (reaped_) co_return status_;
  try {
    if (pidfd_) {
      // The pidfd turns readable when the process ends, so the waitpid in reap_blocking() below
      // finds it finished and does not hold up the worker.
      co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else {
      // No pidfd (old kernel): poll for the exit.
      for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          status_ = decode_status(st);
          reaped_ = true;
          co_return status_;
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  } catch (...) {
    kill();
    throw;
  }
  reap_blocking();
  co_return status_;
}

rt::Task<std::optional<std::string>> LineReader::next() {
  for (;;) {
    // With cr_ on, CR and LF each end a line: "a\r\nb" gives "a", then an empty line, then "b" at
    // the end of the stream.
    size_t pos = cr_ ? buf_.find_first_of("\r\n") : buf_.find('\n');
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 1);
      co_return line;
    }
    if (eof_) {
      if (buf_.empty()) co_return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      co_return line;
    }
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    size_t n = co_await d_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation is passed on. Other errors, the end of the stream among them, end the input,
    // and what is left in buf_ is still returned.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) eof_ = true;
    buf_.append(chunk.data(), n);
  }
}

rt::Task<std::string> read_all(asio::posix::stream_descriptor& d) {
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    out.append(chunk.data(), n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;
  }
  co_return out;
}

rt::Task<Result<ChildOutput>> run_child(ChildOptions opts) {
  auto spawned = Child::spawn(opts);
  if (!spawned) co_return std::move(spawned).error();
  Child child = std::move(*spawned);
  using namespace asio::experimental::awaitable_operators;
  ChildOutput out;
  auto read_or_empty = [](Child& c, bool is_out) -> rt::Task<std::string> {
    if (is_out ? c.has_stdout() : c.has_stderr()) co_return co_await read_all(is_out ? c.stdout_pipe() : c.stderr_pipe());
    co_return std::string();
  };
  // Both pipes are read at once: a child that fills one while only the other is read would block
  // in its write and never finish. Awaiting the exit before reading could hang for the same
  // reason.
  auto [o, e] = co_await (read_or_empty(child, true) && read_or_empty(child, false));
  out.out = std::move(o);
  out.err = std::move(e);
  out.status = co_await child.wait();
  co_return out;
}

std::string utf8_lossy(std::string_view s) {
  // Each maximal invalid prefix becomes one U+FFFD (the Unicode "substitution of maximal
  // subparts" rule, as Rust's from_utf8_lossy does).
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence, such as 0x80 or 0xC0. The narrowed
    // second-byte ranges refuse overlong forms (E0 80), surrogates (ED A0) and code points above
    // U+10FFFF (F4 90).
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    size_t got = 0;
    if (need) {
      for (size_t k = 1; k <= need && i + k < n; ++k) {
        unsigned char cb = b[i + k];
        bool ok = k == 1 ? (cb >= lo && cb <= hi) : (cb >= 0x80 && cb <= 0xBF);
        if (!ok) break;
        ++got;
      }
    }
    if (need && got == need) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips the lead byte and the continuation bytes that fitted, then starts afresh: E2 82 41
      // has need 2 and got 1, so it gives one U+FFFD and then "A".
      i += 1 + got;
    }
  }
  return out;
}

}  // namespace vorn
