// The two clip playouts of the NDI output. A video clip comes from two ffmpeg children, one
// writing BGRA pictures already fitted to the output size, one writing float stereo in real
// time; each picture goes to the runtime, whose video clock paces the clip, followed by the
// sound that has arrived. An audio-only clip sends black on a 33 ms tick with its sound.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "core/process.h"
#include "core/tools.h"
#include "outputs/kvq_output.h"
#include "outputs/ndi_output.h"

namespace vorn::outputs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kAudioTick = 33ms;
// How long the picture read sleeps in poll(2) before it looks at the queue again.
constexpr int kReadPollMs = 5;
constexpr size_t kChunkBytes = kNdiChunkFloats * sizeof(float);
// Chunks of sound that wait between the pipe reader and the playout.
constexpr size_t kChunkQueueCapacity = 2;
// A whole picture of a large output fits the pipe in a few reads.
constexpr int kVideoPipeBytes = 1 << 20;
constexpr engine::FrameRate kDefaultFrameRate{30, 1};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A child whose standard output is ours to read; it reads nothing (an ffmpeg on a terminal
// would take keystrokes) and its errors go nowhere.
Result<Child> spawn_reader_child(std::vector<std::string> argv) {
  return Child::spawn(ChildOptions{
      .argv = std::move(argv), .in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Null, .cwd = {}});
}

Fd take_stdout(Child& c) { return Fd(c.stdout_pipe().release()); }

// Fills `buf` from a blocking descriptor; false at the end of the stream or on an error
// before it is full.
bool read_full(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

using Chunk = std::vector<float>;

// The audio pipe's reader: whole chunks of the child's output into a queue of two, until
// the stream ends ("early eof" drops a partial chunk), a read fails or the playout is gone.
struct PipeReader {
  Receiver<Chunk> chunks;
  std::shared_ptr<std::atomic<bool>> finished;

  // Nothing more will come: the reader has ended and every chunk it sent was taken.
  bool drained() const { return finished->load() && chunks.size() == 0; }
};

PipeReader start_pipe_reader(Fd pipe) {
  auto [tx, rx] = bounded_channel<Chunk>(kChunkQueueCapacity);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto body = [fd = std::make_shared<Fd>(std::move(pipe)), tx = std::move(tx), finished]() mutable {
    for (;;) {
      Chunk chunk(kNdiChunkFloats);
      if (!read_full(fd->get(), reinterpret_cast<uint8_t*>(chunk.data()), kChunkBytes)) break;
      if (!tx.send(std::move(chunk))) break;
    }
    finished->store(true);
  };
  // It ends by itself once the child or the playout is gone.
  rt::spawn_thread("ndi-pipe", std::move(body)).detach();
  return PipeReader{std::move(rx), std::move(finished)};
}

// Sends every chunk that has arrived, scaled by the clip's volume; the largest level.
float send_arrived_sound(const NdiPlayoutContext& ctx, PipeReader& reader, const std::string& id) {
  const float gain = clip_volume(ctx.volumes, id);
  float level = 0.0f;
  while (auto chunk = reader.chunks.try_recv()) {
    level = std::max(level, scale_and_level(*chunk, gain));
    ctx.sender.send_audio(*chunk);
    ctx.produced = true;
  }
  return level;
}

std::optional<double> duration_of(const ClipRun& run) {
  if (!run.end_secs) return std::nullopt;
  return std::max(*run.end_secs - run.start_secs, 0.0);
}

engine::FrameRate probe_frame_rate(const std::string& path) {
  auto child = spawn_reader_child({tool_path("ffprobe"), "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                   "stream=r_frame_rate", "-of", "csv=p=0", tool_input_arg(path)});
  if (!child || !child->has_stdout()) return kDefaultFrameRate;
  Fd out = take_stdout(*child);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  (void)child->wait_blocking();
  return parse_frame_rate_answer(utf8_lossy(answer));
}

// What the queue held when the playout began: Stop, a newer Play, or nothing (go on).
std::optional<NdiClipOutcome> before_start(Receiver<NdiCommand>& commands) {
  std::optional<PlayRequest> pending;
  if (stop_among_queued(commands, pending)) return NdiClipOutcome::Stopped{};
  if (pending) return NdiClipOutcome::Play{std::move(*pending)};
  return std::nullopt;
}

// A command (or the closed queue, `cmd` empty) that ends a running clip whose children are
// gone: a Play hands over, a Pause holds `picture`, anything else stops with silence.
NdiClipOutcome ended_by(const NdiPlayoutContext& ctx, std::optional<NdiCommand> cmd, std::vector<uint8_t> picture) {
  if (cmd) {
    if (auto* p = cmd->get_if<NdiCommand::Play>()) return NdiClipOutcome::Play{std::move(p->request)};
    if (cmd->is<NdiCommand::Pause>()) return NdiClipOutcome::Paused{std::move(picture)};
  }
  ctx.sender.send_silence_burst();
  return NdiClipOutcome::Stopped{};
}

}  // namespace

float scale_and_level(std::span<float> chunk, float gain) {
  apply_volume(chunk, gain);
  return chunk_level(chunk);
}

std::string cli_number(double v) {
  v += 0.0;  // -0.0 reads as "0"
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

engine::FrameRate parse_frame_rate_answer(std::string_view answer) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const size_t b = answer.find_first_not_of(ws);
  if (b == std::string_view::npos) return kDefaultFrameRate;
  answer = answer.substr(b, answer.find_last_not_of(ws) - b + 1);
  const size_t slash = answer.find('/');
  if (slash == std::string_view::npos) return kDefaultFrameRate;
  auto parse = [](std::string_view s) -> std::optional<int32_t> {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto num = parse(answer.substr(0, slash));
  auto den = parse(answer.substr(slash + 1));
  if (!num || !den || *num <= 0 || *den <= 0) return kDefaultFrameRate;
  return engine::FrameRate{static_cast<uint32_t>(*num), static_cast<uint32_t>(*den)};
}

std::vector<std::string> ndi_video_args(const std::string& path, double start_secs, std::optional<double> duration,
                                        uint32_t width, uint32_t height) {
  std::vector<std::string> a{"-accurate_seek", "-ss", cli_number(start_secs), "-i", tool_input_arg(path)};
  if (duration) a.insert(a.end(), {"-t", cli_number(*duration)});
  a.insert(a.end(), {"-vf",
                     fmt::format("scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:"
                                 "black,format=bgra",
                                 width, height, width, height),
                     "-f", "rawvideo", "-pix_fmt", "bgra", "-an", "pipe:1"});
  return a;
}

std::vector<std::string> ndi_audio_args(const std::string& path, double start_secs, std::optional<double> duration) {
  std::vector<std::string> a{"-accurate_seek", "-ss", cli_number(start_secs), "-re", "-i", tool_input_arg(path)};
  if (duration) a.insert(a.end(), {"-t", cli_number(*duration)});
  a.insert(a.end(), {"-vn", "-f", "f32le", "-ar", std::to_string(kNdiSampleRate), "-ac",
                     std::to_string(kNdiChannels), "pipe:1"});
  return a;
}

NdiClipOutcome ndi_play_clip(const NdiPlayoutContext& ctx, ClipRun run) {
  if (auto early = before_start(ctx.commands)) return std::move(*early);

  const engine::FrameRate fps = run.frame_rate ? *run.frame_rate : probe_frame_rate(run.path);
  const std::optional<double> duration = duration_of(run);

  auto with_program = [](std::vector<std::string> args) {
    args.insert(args.begin(), tool_path("ffmpeg"));
    return args;
  };
  auto video = spawn_reader_child(with_program(ndi_video_args(run.path, run.start_secs, duration, ctx.width, ctx.height)));
  if (!video) return NdiClipOutcome::Error{fmt::format("ffmpeg video spawn: {}", system_text(video.error()))};
  auto audio = spawn_reader_child(with_program(ndi_audio_args(run.path, run.start_secs, duration)));
  if (!audio) {
    video->kill();
    return NdiClipOutcome::Error{fmt::format("ffmpeg audio spawn: {}", system_text(audio.error()))};
  }
  if (!video->has_stdout()) return NdiClipOutcome::Error{"no video stdout"};
  if (!audio->has_stdout()) {
    video->kill();
    return NdiClipOutcome::Error{"no audio stdout"};
  }
  Fd pictures = take_stdout(*video);
  ::fcntl(pictures.get(), F_SETFL, ::fcntl(pictures.get(), F_GETFL) | O_NONBLOCK);
  (void)::fcntl(pictures.get(), F_SETPIPE_SZ, kVideoPipeBytes);  // a smaller pipe only costs reads
  PipeReader sound = start_pipe_reader(take_stdout(*audio));

  const size_t picture_bytes = size_t{ctx.width} * ctx.height * 4;
  NdiVideoFrame frame{.width = ctx.width,
                      .height = ctx.height,
                      .fps_num = static_cast<int32_t>(fps.num),
                      .fps_den = static_cast<int32_t>(fps.den),
                      .data = {}};
  // The picture being read fills its own buffer, so the one last sent stays whole for a
  // Pause whatever part of the next one has arrived.
  std::vector<uint8_t> incoming;
  try {
    frame.data.assign(picture_bytes, 0);
    incoming.assign(picture_bytes, 0);
  } catch (const std::bad_alloc& e) {
    return NdiClipOutcome::Error{fmt::format("video frame alloc: {}", e.what())};
  }

  auto kill_children = [&] {
    video->kill();
    audio->kill();
  };
  bool have_picture = false;
  // Fired and paused at once: held on the first picture rather than on black.
  bool pause_on_first_picture = false;
  size_t filled = 0;
  uint64_t frames_sent = 1;
  for (;;) {
    RecvStatus status;
    std::optional<NdiCommand> cmd = ctx.commands.try_recv(&status);
    if (cmd) {
      if (auto* set = cmd->get_if<NdiCommand::SetEnd>()) {
        // The children keep the "-t" they started with: a later out point ends there.
        run.end_secs = set->end_secs;
        continue;
      }
      if (cmd->is<NdiCommand::Pause>() && !have_picture) {
        pause_on_first_picture = true;
        continue;
      }
    }
    if (cmd || status == RecvStatus::Closed) {
      std::vector<uint8_t> held = have_picture ? frame.data : std::vector<uint8_t>{};
      kill_children();
      return ended_by(ctx, std::move(cmd), std::move(held));
    }

    pollfd p{pictures.get(), POLLIN, 0};
    (void)::poll(&p, 1, kReadPollMs);
    const ssize_t n = ::read(pictures.get(), incoming.data() + filled, picture_bytes - filled);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // the stream has ended (or failed) before a whole picture
    filled += static_cast<size_t>(n);
    if (filled < picture_bytes) continue;
    filled = 0;

    std::swap(frame.data, incoming);
    have_picture = true;
    if (pause_on_first_picture) {
      kill_children();
      return ended_by(ctx, NdiCommand::Pause{}, std::move(frame.data));
    }
    ctx.sender.send_video(frame);
    ctx.produced = true;
    const float level = send_arrived_sound(ctx, sound, run.id);
    if (level > 0.0f) emit_level(ctx.app, kNdiAudioLevelEvent, level);
    if (run.end_secs && frames_sent >= out_point_frames(*run.end_secs, run.start_secs, fps)) {
      kill_children();
      emit_level(ctx.app, kNdiAudioLevelEvent, 0.0f);
      return NdiClipOutcome::Ended{};
    }
    ++frames_sent;
  }

  // End of the stream; the sound still queued is dropped with the reader.
  kill_children();
  emit_level(ctx.app, kNdiAudioLevelEvent, 0.0f);
  RecvStatus status;
  std::optional<NdiCommand> next = ctx.commands.try_recv(&status);
  if (next) {
    if (auto* p = next->get_if<NdiCommand::Play>()) return NdiClipOutcome::Play{std::move(p->request)};
  }
  // Paused before a picture came: nothing to hold, so the clip stops as at its end.
  if (pause_on_first_picture || (next && (next->is<NdiCommand::Pause>() || next->is<NdiCommand::Stop>()))) {
    ctx.sender.send_silence_burst();
    return NdiClipOutcome::Stopped{};
  }
  return NdiClipOutcome::Ended{};
}

NdiClipOutcome ndi_play_audio_clip(const NdiPlayoutContext& ctx, ClipRun run) {
  if (auto early = before_start(ctx.commands)) return std::move(*early);

  const auto started_at = Clock::now();
  std::vector<std::string> argv = ndi_audio_args(run.path, run.start_secs, duration_of(run));
  argv.insert(argv.begin(), tool_path("ffmpeg"));
  auto audio = spawn_reader_child(std::move(argv));
  if (!audio) return NdiClipOutcome::Error{fmt::format("ffmpeg audio spawn: {}", system_text(audio.error()))};
  if (!audio->has_stdout()) return NdiClipOutcome::Error{"no stdout"};
  PipeReader sound = start_pipe_reader(take_stdout(*audio));

  auto next_tick = Clock::now();  // the first tick is due at once
  for (;;) {
    RecvStatus status;
    std::optional<NdiCommand> cmd = ctx.commands.recv_until(next_tick, &status);
    if (cmd) {
      if (auto* set = cmd->get_if<NdiCommand::SetEnd>()) {
        run.end_secs = set->end_secs;
        continue;
      }
    }
    if (cmd || status == RecvStatus::Closed) {
      audio->kill();
      return ended_by(ctx, std::move(cmd), {});
    }

    next_tick += kAudioTick;  // missed ticks fall due one after another
    ctx.sender.send_video(ctx.black);
    const float level = send_arrived_sound(ctx, sound, run.id);
    if (level > 0.0f) emit_level(ctx.app, kNdiAudioClipLevelEvent, level);

    const double elapsed = std::chrono::duration<double>(Clock::now() - started_at).count();
    if (run.end_secs && run.start_secs + elapsed >= *run.end_secs) {
      audio->kill();
      emit_level(ctx.app, kNdiAudioClipLevelEvent, 0.0f);
      return NdiClipOutcome::Ended{};
    }
    if (!sound.drained()) continue;

    // The sound has run out (the child has ended or is ending: reaping it cannot hang).
    audio->kill();
    emit_level(ctx.app, kNdiAudioClipLevelEvent, 0.0f);
    std::optional<PlayRequest> pending;
    if (auto queued = take_queued_plays(ctx.commands, pending)) {
      if (queued->is<NdiCommand::Pause>() || queued->is<NdiCommand::Stop>()) {
        ctx.sender.send_silence_burst();
        return NdiClipOutcome::Stopped{};
      }
      // A SetEnd: the clip has ended already.
    }
    if (pending) return NdiClipOutcome::Play{std::move(*pending)};
    return NdiClipOutcome::Ended{};
  }
}

}  // namespace vorn::outputs
