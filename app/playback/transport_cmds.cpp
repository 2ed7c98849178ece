#include "playback/transport_cmds.h"

#include "library/mutation.h"
#include "library/unplayable.h"
#include "outputs/handles.h"
#include "playback/fire.h"
#include "playback/titler_cmds.h"

namespace vorn::playback {

namespace {

// The video outputs get the same message, NDI first: a full NDI queue also holds back the
// kvq send. The titler is cleared afterwards, even with nothing live.
template <class NdiOp, class KvqOp>
rt::Task<Reply> video_transport(AppState& st, NdiOp ndi_op, KvqOp kvq_op) {
  if (st.ndi) {
    auto send = ndi_op(*st.ndi);
    co_await std::move(send);
  }
  if (st.kvq_video) {
    auto send = kvq_op(*st.kvq_video);
    co_await std::move(send);
  }
  auto clear = console_titler_clear(st);
  co_await std::move(clear);
  co_return reply_null();
}

}  // namespace

rt::Task<Reply> pause_ndi(AppState& st, Args) { return video_transport(st, outputs::ndi_pause, outputs::kvq_pause); }

rt::Task<Reply> stop_video(AppState& st, Args) { return video_transport(st, outputs::ndi_stop, outputs::kvq_stop); }

rt::Task<Reply> stop_audio(AppState& st, Args) {
  if (st.kvq_audio) {
    auto send = outputs::kvq_stop(*st.kvq_audio);
    co_await std::move(send);
  }
  co_return reply_null();
}

rt::Task<Reply> stop_mix_clip(AppState& st, Args args) {
  auto id = args.req<std::string>("id");
  if (st.kvq_audio) {
    auto send = outputs::kvq_stop_mix(*st.kvq_audio, id);
    co_await std::move(send);
  }
  auto clear = console_titler_clear_clip(st, std::move(id));
  co_await std::move(clear);
  co_return reply_null();
}

rt::Task<Reply> mix_audio(AppState& st, Args args) {
  outputs::MixRequest request;
  request.path = args.req<std::string>("path");
  // The output would open the path cut at the NUL: another file than the one named.
  if (request.path.find('\0') != std::string::npos) args.fail("path", "path holds a NUL byte");
  request.id = args.req<std::string>("id");
  request.start_secs = args.req<double>("startSecs");
  request.in_secs = request.start_secs;
  request.end_secs = args.opt<double>("endSecs");
  // A file that cannot play is told and not mixed: the console takes the fire back.
  auto told = library::tell_if_unplayable(st, request.path);
  if (Status playable = co_await std::move(told); !playable) co_return std::move(playable).error();
  if (st.kvq_audio) {
    auto send = outputs::kvq_mix(*st.kvq_audio, std::move(request));
    co_await std::move(send);
  }
  co_return reply_null();
}

rt::Task<Reply> set_ndi_end(AppState& st, Args args) {
  const auto id = args.req<std::string>("id");
  const auto end_secs = args.opt<double>("endSecs");

  auto lib = co_await st.library->lock();
  const MediaItem* found = find_media(*lib, id);
  if (!found) co_return Error(std::string(library::kMediaNotFound));
  const bool audio = is_audio_item(*found);
  lib.unlock();

  if (st.ndi) {
    auto send = outputs::ndi_set_end(*st.ndi, end_secs);
    co_await std::move(send);
  }
  const auto& kvq = audio ? st.kvq_audio : st.kvq_video;
  if (kvq) {
    auto send = outputs::kvq_set_end(*kvq, end_secs);
    co_await std::move(send);
  }
  co_return reply_null();
}

}  // namespace vorn::playback
