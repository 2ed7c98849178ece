// A job that is cancelled must not leave its tool running: the operator cancels and moves on.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "media_fixtures.h"
#include "prep/metadata.h"
#include "prep/thumbnail.h"
#include "prep/waveform.h"

using namespace prep_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

vorn::rt::Task<void> probe() { (void)co_await vorn::prep::probe_media_metadata("a.mp4"); }
vorn::rt::Task<void> peaks() { (void)co_await vorn::prep::extract_waveform_peaks("a.wav"); }
vorn::rt::Task<void> thumb() { (void)co_await vorn::prep::make_thumbnail_at("a.mp4", "/tmp", "vorn-cancel-test", 1.0); }

TEST(PrepCancel, CancellingTheTaskKillsTheTool) {
  struct Case {
    const char* tool;
    vorn::rt::Task<void> (*op)();
  } cases[] = {{"ffprobe", probe}, {"ffmpeg", peaks}, {"ffmpeg", thumb}};
  for (auto& c : cases) {
    TempDir s;
    const std::string pid_file = s.str("pid");
    // exec keeps the shell's pid, so the recorded pid is the tool's own.
    write_fake_tool(s.path() / "bin", c.tool, "echo $$ > '" + pid_file + "'; exec /bin/sleep 30");
    ScopedPath path((s.path() / "bin").string());
    vorn::rt::start();
    // A cancellation signal is not thread-safe: the task runs, and the signal is emitted, on
    // one strand, as the job runner does.
    auto strand = asio::make_strand(vorn::rt::io());
    asio::cancellation_signal cancel;
    std::promise<void> ended;
    asio::co_spawn(strand, c.op(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                     ended.set_value();
                   }));
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
      std::this_thread::sleep_for(10ms);
      pid = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    }
    ASSERT_GT(pid, 0) << c.tool;
    std::promise<void> emitted;
    asio::post(strand, [&] {
      cancel.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready) << c.tool;
    EXPECT_NE(::kill(pid, 0), 0) << c.tool << " still running";  // killed and reaped
  }
}

}  // namespace
