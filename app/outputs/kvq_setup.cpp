// Making a kvq output: its sender, handle, notice forwarder and thread.
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/panic.h"
#include "core/runtime.h"
#include "engine/frame_pool.h"
#include "model/notify.h"
#include "outputs/kvq_stream.h"
#include "outputs/output_size.h"

namespace vorn::outputs {
namespace {

using namespace std::chrono_literals;

// Also the longest a notice normally waits in the sender before the console sees it.
constexpr auto kNoticeInterval = 300ms;

struct FactorySlot {
  std::mutex mu;
  KvqSenderFactory factory;
};
// The slot is never deleted, so static destruction at exit cannot take the mutex away from a
// thread still calling in.
FactorySlot& factory_slot() {
  static auto* slot = new FactorySlot;  // read during start-up and by output threads until exit
  return *slot;
}

// Returns a copy, so the lock is released before the caller makes a sender with it.
KvqSenderFactory process_factory() {
  auto& slot = factory_slot();
  std::lock_guard lock(slot.mu);
  if (slot.factory) return slot.factory;
  return [](const kvq::KvqSenderConfig& c) { return kvq::KvqSender::create(c); };
}

}  // namespace

// Outputs created earlier keep the copy they took, for later rebuilds too; the change reaches only
// outputs created afterwards.
void set_kvq_sender_factory(KvqSenderFactory factory) {
  auto& slot = factory_slot();
  std::lock_guard lock(slot.mu);
  slot.factory = std::move(factory);
}

rt::Task<void> kvq_notice_forward_task(std::shared_ptr<SenderCell> cell, shell::Shell* app) {
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  auto next = MonoClock::now();
  for (;;) {
    // The cell is read anew on each pass, so after a rebuild the new sender's notices are taken.
    // They are moved out under the lock and emitted after it is released.
    std::vector<std::string> notices = cell->with([](const kvq::KvqSender& s) { return s.take_notices(); });
    for (auto& text : notices) emit_notify(app, "OBS", "info", std::move(text));
    // Deadlines add up from the first tick instead of from now, so work does not shift them: if
    // emitting takes 40 ms, the wait is 260 ms.
    next += kNoticeInterval;
    timer.expires_at(next);
    // A failed wait lands in ec instead of throwing, which would end the loop.
    boost::system::error_code ec;
    co_await timer.async_wait(rt::asio::redirect_error(rt::asio::use_awaitable, ec));
  }
}

std::shared_ptr<KvqOutputHandle> create_kvq_sender(const KvqOutputSpec& spec, shell::Shell* app,
                                                   std::shared_ptr<ClipVolumes> volumes,
                                                   const KvqOutputSeams& seams) {
  rt::start();
  engine::map_large_blocks_apart();
  const OutputSize size = sane_output_size(spec.width, spec.height);
  const KvqStream::Identity id{.name = spec.name,
                               .width = size.width,
                               .height = size.height,
                               .compress = spec.compress,
                               .audio_only = spec.audio_only,
                               .fec_n = spec.fec_n};
  // Kept in a variable because it serves twice: for the first sender here, then inside the stream
  // for every rebuild.
  KvqSenderFactory make_sender = seams.make_sender ? seams.make_sender : process_factory();
  auto made = make_sender(sender_config(id, spec.codec, spec.fec_n));
  if (!made) panic(fmt::format("failed to create KVQ sender: {}", made.error().debug()));

  auto [handle, commands] = new_kvq_handle(std::move(made.value()));
  rt::spawn(kvq_notice_forward_task(handle->sender, app));

  // The stream gets the handle's own cells, so a reconfiguration stored through the handle reaches
  // the output thread, and a rebuilt sender or new encoder name shows up in the handle.
  KvqStream stream(id, handle->sender, handle->pending_reconfig, handle->detected_encoder, std::move(make_sender),
                   seams.probe ? seams.probe : engine::ProbeFn(engine::probe_encoder), spec.codec, spec.bitrate_kbps,
                   spec.gop_size);
  OutputTask task{.app = app,
                  .commands = std::move(commands),
                  .volumes = std::move(volumes),
                  .preview = handle->preview,
                  .loop_overrides = handle->loop_overrides,
                  .width = size.width,
                  .height = size.height,
                  .playouts = seams.playouts ? *seams.playouts : default_video_playouts()};
  // Copied out because spec is only a reference and may be gone by the time the thread reads it.
  const bool audio_only = spec.audio_only;
  // The thread owns the queue's receiving side: when it ends, by a panic too, every later
  // send to the handle returns at once.
  auto body = [task = std::make_shared<OutputTask>(std::move(task)),
               stream = std::make_shared<KvqStream>(std::move(stream)), audio_only]() mutable {
    // The contents are moved out of the shared pointers, so the body can run only once.
    if (audio_only) run_audio_output(std::move(*task), std::move(*stream));
    else run_video_output(std::move(*task), std::move(*stream));
  };
  // Nobody joins the thread. Commands sent before it reaches its loop wait in the queue.
  rt::spawn_thread(audio_only ? "kvq-audio" : "kvq-video", std::move(body)).detach();
  return handle;
}

}  // namespace vorn::outputs
