#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/process.h"
#include "core/runtime.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using vorn::ChildOptions;
using vorn::ChildStream;

namespace {

template <class T>
T run(vorn::rt::Task<T> task) {
  vorn::rt::start();
  return asio::co_spawn(vorn::rt::io(), std::move(task), asio::use_future).get();
}

vorn::Result<vorn::ChildOutput> capture(std::vector<std::string> argv) {
  ChildOptions o;
  o.argv = std::move(argv);
  o.out = ChildStream::Pipe;
  o.err = ChildStream::Pipe;
  return run(vorn::run_child(o));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto r = capture({"/bin/echo", "$(id)", "a b", ";", "*"});
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  EXPECT_EQ(r->out, "$(id) a b ; *\n");
  EXPECT_TRUE(r->status.success());

  auto fail = capture({"/bin/sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(fail.ok());
  EXPECT_EQ(fail->err, "oops\n");
  EXPECT_EQ(fail->status.code, 3);
  EXPECT_EQ(fail->status.describe(), "exit status: 3");
}

TEST(Process, SpawnErrorsAreReportedNotTruncated) {
  auto nul = capture({"/bin/echo", std::string("ab\0cd", 5)});
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.error().plain().find("NUL"), std::string::npos);

  auto missing = capture({"/nonexistent/tool"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain(), "running /nonexistent/tool");
}

TEST(Process, ChildSeesOnlyStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto r = capture({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  // ls itself opens one descriptor for the listing; nothing else above 2.
  std::vector<int> fds;
  std::istringstream in(r->out);
  for (int fd; in >> fd;) fds.push_back(fd);
  int above = 0;
  for (int fd : fds) above += fd > 2;
  EXPECT_LE(above, 1) << r->out;
}

TEST(Process, CancellingTheWaiterKillsAndReapsTheChild) {
  vorn::rt::start();
  ChildOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto spawned = vorn::Child::spawn(o);
  ASSERT_TRUE(spawned.ok());
  pid_t pid = spawned->pid();
  auto strand = asio::make_strand(vorn::rt::io());  // the signal is touched on the task's strand only
  asio::cancellation_signal cancel;
  std::promise<void> done;
  asio::co_spawn(
      strand,
      [](vorn::Child c) -> vorn::rt::Task<void> { co_await c.wait(); }(std::move(*spawned)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done.set_value(); }));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(alive(pid));
  auto t0 = std::chrono::steady_clock::now();
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // Reaped: the pid no longer exists (no zombie left behind).
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, DroppingAChildKillsIt) {
  vorn::rt::start();
  ChildOptions o;
  o.argv = {"/bin/sleep", "30"};
  pid_t pid;
  {
    auto c = vorn::Child::spawn(o);
    ASSERT_TRUE(c.ok());
    pid = c->pid();
  }
  EXPECT_FALSE(alive(pid));
}

TEST(Process, LinesAreReadAcrossChunksWithAnUnterminatedTail) {
  ChildOptions o;
  o.argv = {"/bin/sh", "-c", "printf 'one\\ntw'; sleep 0.05; printf 'o\\r50%%\\rthree'"};
  o.out = ChildStream::Pipe;
  auto lines = run([](ChildOptions o) -> vorn::rt::Task<std::vector<std::string>> {
    auto c = vorn::Child::spawn(o);
    std::vector<std::string> out;
    vorn::LineReader r(c->stdout_pipe());
    r.split_on_cr(true);
    while (auto l = co_await r.next()) out.push_back(*l);
    co_await c->wait();
    co_return out;
  }(o));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "50%", "three"}));
}

TEST(Process, RunBlockingReturnsValuesAndRethrows) {
  EXPECT_EQ(run([]() -> vorn::rt::Task<int> { co_return co_await vorn::rt::run_blocking([] { return 41 + 1; }); }()), 42);
  EXPECT_THROW(run([]() -> vorn::rt::Task<int> {
                 co_return co_await vorn::rt::run_blocking([]() -> int { throw std::runtime_error("x"); });
               }()),
               std::runtime_error);
}

TEST(Process, Utf8LossyReplacesInvalidSequences) {
  EXPECT_EQ(vorn::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(vorn::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(vorn::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(vorn::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
