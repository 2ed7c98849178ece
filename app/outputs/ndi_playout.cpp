// The two clip playouts of the NDI output. A video clip comes from two ffmpeg children, one
// writing BGRA pictures already fitted to the output size, one writing float stereo in real
// time; each picture goes to the runtime, whose video clock paces the clip, followed by the
// sound that has arrived. An audio-only clip sends black on a 33 ms tick with its sound.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <future>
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
// How long the picture read sleeps in poll(2) before it looks at the queue again: a Stop
// waits at most this long before the playout sees it.
constexpr int kReadPollMs = 2;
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
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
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

std::string ndi_picture_filter(engine::FrameRate fps, uint32_t width, uint32_t height) {
  // The picture's shape is what it shows: its pixel aspect ("sar") counts, and ffmpeg has
  // turned it upright already. It fits the output, sides even below the exact size (at
  // least 2), centred with even offsets on black. The pictures come on the clip's frame
  // grid from the start position on, each the one shown at that instant: the decode from
  // the keyframe before it stays off the output.
  const std::string shape_wide = fmt::format("gte(iw*sar*{},ih*{})", height, width);
  const std::string fitted_w = fmt::format("max(2,trunc(round({}*iw*sar/ih)/2)*2)", height);
  const std::string fitted_h = fmt::format("max(2,trunc(round({}*ih/(iw*sar))/2)*2)", width);
  return fmt::format(
      "fps={}/{}:start_time=0:round=up,"
      "scale=w='if({},{},{})':h='if({},{},{})',"
      "pad={}:{}:'trunc((ow-iw)/4)*2':'trunc((oh-ih)/4)*2':black,format=bgra",
      fps.num, fps.den, shape_wide, width, fitted_w, shape_wide, fitted_h, height, width, height);
}

std::vector<std::string> ndi_video_args(const std::string& path, double start_secs, std::optional<double> duration,
                                        engine::FrameRate fps, uint32_t width, uint32_t height) {
  std::vector<std::string> a{"-noaccurate_seek", "-ss", cli_number(start_secs), "-i", tool_input_arg(path)};
  if (duration) a.insert(a.end(), {"-t", cli_number(*duration)});
  a.insert(a.end(), {"-vf", ndi_picture_filter(fps, width, height), "-f", "rawvideo", "-pix_fmt", "bgra", "-an",
                     "pipe:1"});
  return a;
}

std::vector<std::string> ndi_clip_sound_args(const std::string& path, double start_secs,
                                             std::optional<double> duration) {
  // The sound from the start position on, where the file puts it: a stream that starts
  // later is preceded by silence, so the first sample is the start position's.
  std::vector<std::string> a{"-accurate_seek", "-ss", cli_number(start_secs), "-i", tool_input_arg(path)};
  if (duration) a.insert(a.end(), {"-t", cli_number(*duration)});
  a.insert(a.end(), {"-vn", "-af", "aresample=async=1:first_pts=0", "-f", "f32le", "-ar",
                     std::to_string(kNdiSampleRate), "-ac", std::to_string(kNdiChannels), "pipe:1"});
  return a;
}

std::vector<std::string> ndi_audio_args(const std::string& path, double start_secs, std::optional<double> duration) {
  std::vector<std::string> a{"-accurate_seek", "-ss", cli_number(start_secs), "-re", "-i", tool_input_arg(path)};
  if (duration) a.insert(a.end(), {"-t", cli_number(*duration)});
  a.insert(a.end(), {"-vn", "-f", "f32le", "-ar", std::to_string(kNdiSampleRate), "-ac",
                     std::to_string(kNdiChannels), "pipe:1"});
  return a;
}

namespace {

// --- the video clip ---

// A picture goes to the runtime only once the sound that starts before it, up to this close
// to it, has gone: a later sound block waits for the picture rather than hold its clock up.
constexpr auto kSoundMargin = 2ms;
// A picture is handed to the runtime this long before its slot: the call returns at the slot.
constexpr auto kPictureLead = 3ms;
// Loop runs under way at most beside the one on air.
constexpr size_t kMaxRunsAhead = 3;
// The sound a run reads ahead of its pictures (1 s of float stereo).
constexpr size_t kSoundAheadBytes = size_t{kNdiSampleRate} * kNdiChannels * sizeof(float);
constexpr size_t kFrameBytes = kNdiChannels * sizeof(float);  // one stereo sample

// The clip's own timeline from the first picture of the playout on: picture k at k frame
// periods, stereo sample s at s / 48,000 s. Exact in integers for any frame rate.
class Timeline {
 public:
  explicit Timeline(engine::FrameRate fps) : fps_(fps) {}

  // The stereo samples that play before picture `k`.
  uint64_t samples_before(uint64_t k) const {
    const u128 scaled = u128{k} * fps_.den * kNdiSampleRate;
    return static_cast<uint64_t>((scaled + fps_.num / 2) / fps_.num);
  }
  // From picture `k` to sample `s` in nanoseconds, negative when the sample comes first.
  std::chrono::nanoseconds from_picture(uint64_t k, uint64_t s) const {
    const i128 diff = i128{s} * fps_.num - i128{k} * fps_.den * kNdiSampleRate;
    return std::chrono::nanoseconds(static_cast<int64_t>(diff * 1'000'000'000 / (i128{kNdiSampleRate} * fps_.num)));
  }
  std::chrono::nanoseconds period() const {
    return std::chrono::nanoseconds(static_cast<int64_t>(u128{fps_.den} * 1'000'000'000 / fps_.num));
  }

 private:
  using u128 = unsigned __int128;
  using i128 = __int128;
  engine::FrameRate fps_;
};

// One run of the clip from a start position: its two children and what has come of them.
// A run reads one picture ahead of the one on air and up to a second of sound.
struct Run {
  Run(Child v, Child a) : video(std::move(v)), audio(std::move(a)) {}

  Child video;
  Child audio;
  Fd pictures;
  Fd sound;
  std::optional<FileIdentity> file = std::nullopt;  // the file as the run found it
  Clock::time_point spawned = Clock::now();
  std::optional<Clock::duration> first_picture_after;  // from the spawn to its first whole picture
  std::vector<uint8_t> picture;  // the picture being read, then the next to send
  size_t filled = 0;
  bool picture_ready = false;
  uint64_t pictures_read = 0;
  uint64_t picture_cap = UINT64_MAX;  // the out point as a picture count
  bool pictures_ended = false;        // end of stream, a failed read or the out point
  bool ended_by_out_point = false;
  std::vector<uint8_t> sound_bytes;  // read, not yet given to a picture
  bool sound_ended = false;

  bool exhausted() const { return pictures_ended && !picture_ready; }
  void kill() {
    video.kill();
    audio.kill();
  }
};

// The pictures of a run that starts at `start`, with the out point counted from there; a run
// sends at least one picture.
uint64_t picture_cap(std::optional<double> end_secs, double start, engine::FrameRate fps) {
  if (!end_secs) return UINT64_MAX;
  return std::max<uint64_t>(out_point_frames(*end_secs, start, fps), 1);
}

Result<Run> start_run(const NdiPlayoutContext& ctx, const std::string& path, double start,
                      std::optional<double> end_secs, engine::FrameRate fps) {
  const std::optional<double> duration =
      end_secs ? std::optional<double>(std::max(*end_secs - start, 0.0)) : std::nullopt;
  auto with_program = [](std::vector<std::string> args) {
    args.insert(args.begin(), tool_path("ffmpeg"));
    return args;
  };
  auto video = spawn_reader_child(with_program(ndi_video_args(path, start, duration, fps, ctx.width, ctx.height)));
  if (!video) return Error(fmt::format("ffmpeg video spawn: {}", system_text(video.error())));
  auto audio = spawn_reader_child(with_program(ndi_clip_sound_args(path, start, duration)));
  if (!audio) {
    video->kill();
    return Error(fmt::format("ffmpeg audio spawn: {}", system_text(audio.error())));
  }
  if (!video->has_stdout()) return Error("no video stdout");
  if (!audio->has_stdout()) {
    video->kill();
    return Error("no audio stdout");
  }
  Run run(std::move(*video), std::move(*audio));
  run.pictures = take_stdout(run.video);
  run.sound = take_stdout(run.audio);
  run.file = identify_file(path);
  for (int fd : {run.pictures.get(), run.sound.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  (void)::fcntl(run.pictures.get(), F_SETPIPE_SZ, kVideoPipeBytes);  // a smaller pipe only costs reads
  try {
    run.picture.assign(size_t{ctx.width} * ctx.height * 4, 0);
  } catch (const std::bad_alloc& e) {
    run.kill();
    return Error(fmt::format("video frame alloc: {}", e.what()));
  }
  run.picture_cap = picture_cap(end_secs, start, fps);
  run.sound_bytes.reserve(kSoundAheadBytes);
  return run;
}

// Reads what the pipes of `run` hold without waiting: the rest of its next picture (while
// none is ready) and sound up to a second ahead.
void pump(Run& run) {
  if (!run.picture_ready && !run.pictures_ended) {
    for (;;) {
      const ssize_t n = ::read(run.pictures.get(), run.picture.data() + run.filled, run.picture.size() - run.filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {  // the stream has ended (or failed) before a whole picture
        run.pictures_ended = true;
        break;
      }
      run.filled += static_cast<size_t>(n);
      if (run.filled < run.picture.size()) continue;
      run.filled = 0;
      run.picture_ready = true;
      if (!run.first_picture_after) run.first_picture_after = Clock::now() - run.spawned;
      if (++run.pictures_read >= run.picture_cap) {
        run.pictures_ended = true;
        run.ended_by_out_point = true;
      }
      break;
    }
  }
  uint8_t buf[16384];
  while (!run.sound_ended && run.sound_bytes.size() < kSoundAheadBytes) {
    const ssize_t n = ::read(run.sound.get(), buf, std::min(sizeof buf, kSoundAheadBytes - run.sound_bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      run.sound_ended = true;
      break;
    }
    run.sound_bytes.insert(run.sound_bytes.end(), buf, buf + n);
  }
}

// The sound of the clip as it goes out: every picture brings the samples that play until the
// next one (its own run's, silence where that run has none left), and they leave in blocks
// of 1,600 stereo samples, each at the moment its first sample is due after the picture it
// starts under. So sound and picture of the same instant reach the runtime together, and
// the sound runs on without a hole or an overlap from one loop run to the next.
class SoundLine {
 public:
  SoundLine(const NdiPlayoutContext& ctx, const std::string& id, engine::FrameRate fps)
      : ctx_(ctx), id_(id), timeline_(fps) {}

  // Gives picture `k` (the next to go) its samples from `run`; false while the run has not
  // read them yet.
  bool give(uint64_t k, Run& run) {
    if (given_ > k) return true;
    const size_t want = (timeline_.samples_before(k + 1) - timeline_.samples_before(k)) * kFrameBytes;
    if (run.sound_bytes.size() < want && !run.sound_ended) return false;
    const size_t take = std::min(want, run.sound_bytes.size() / kFrameBytes * kFrameBytes);
    const size_t at = pending_.size();
    pending_.resize(at + want / sizeof(float), 0.0f);
    std::memcpy(pending_.data() + at, run.sound_bytes.data(), take);
    run.sound_bytes.erase(run.sound_bytes.begin(), run.sound_bytes.begin() + static_cast<ptrdiff_t>(take));
    given_ = k + 1;
    return true;
  }

  // The clip has no more pictures: its last block is filled up with silence.
  void finish() {
    finished_ = true;
    const size_t rest = pending_.size() % kNdiChunkFloats;
    if (rest) pending_.resize(pending_.size() + kNdiChunkFloats - rest, 0.0f);
  }

  // Whether picture `k` may go: every whole block that starts under the picture before it,
  // early enough, has gone.
  bool clear_for(uint64_t k) const {
    if (k == 0 || !whole_block()) return true;
    return timeline_.from_picture(k - 1, next_block_start()) >= timeline_.period() - kSoundMargin;
  }

  // When the next block is due, given that picture `k` (the last sent) went at `at`; none
  // while it is not whole or starts under a picture yet to go.
  std::optional<Clock::time_point> next_due(uint64_t k, Clock::time_point at) const {
    if (!whole_block()) return std::nullopt;
    const auto offset = timeline_.from_picture(k, next_block_start());
    if (!finished_ && offset >= timeline_.period() - kSoundMargin) return std::nullopt;
    return at + std::max(offset, std::chrono::nanoseconds(0));
  }

  // Sends the next block with the clip's volume; its level.
  float send_block() {
    std::span<float> block(pending_.data(), kNdiChunkFloats);
    const float level = scale_and_level(block, clip_volume(ctx_.volumes, id_));
    ctx_.sender.send_audio(block);
    pending_.erase(pending_.begin(), pending_.begin() + kNdiChunkFloats);
    ++blocks_sent_;
    return level;
  }

  bool drained() const { return finished_ && pending_.empty(); }

 private:
  bool whole_block() const { return pending_.size() >= kNdiChunkFloats; }
  uint64_t next_block_start() const { return blocks_sent_ * kNdiChunkSamples; }

  const NdiPlayoutContext& ctx_;
  const std::string& id_;
  Timeline timeline_;
  std::vector<float> pending_;  // given, not yet sent
  uint64_t given_ = 0;          // pictures whose samples are in
  uint64_t blocks_sent_ = 0;
  bool finished_ = false;
};

// A picture goes to the runtime only just before its slot (so a Stop takes the next one): a
// busy machine that holds the playout's thread back past that moment leaves the slot empty
// and the picture before it on air. While a video clip plays the thread runs in the
// real-time class, at the lowest priority, where the system allows it (privilege and more
// than one processor); its children do not inherit it. Elsewhere it goes on as it was.
class SlotClass {
 public:
  SlotClass() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return;
    if ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return;
    const sched_param p{.sched_priority = 1};
    raised_ = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
  }
  ~SlotClass() {
    if (!raised_) return;
    const sched_param p{.sched_priority = 0};
    ::sched_setscheduler(0, SCHED_OTHER, &p);
  }
  SlotClass(const SlotClass&) = delete;
  SlotClass& operator=(const SlotClass&) = delete;

 private:
  bool raised_ = false;
};

// How long ffmpeg took lately from its spawn to its first picture, the longest of the last
// few runs: the machine's load decides it more than the clip.
std::atomic<int64_t> recent_start_ns[4];
std::atomic<unsigned> next_start_slot{0};

void remember_start_time(Clock::duration d) {
  recent_start_ns[next_start_slot++ % std::size(recent_start_ns)] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

Clock::duration remembered_start_time() {
  int64_t longest = 0;
  for (const auto& ns : recent_start_ns) longest = std::max(longest, ns.load());
  return std::chrono::nanoseconds(longest);
}

// A run that has ended leaves its children to be reaped off the playout's thread: a child
// that has not quite exited yet can take a busy machine's while to go.
void retire(Run run) {
  try {
    rt::spawn_thread("ndi-reap", [r = std::make_shared<Run>(std::move(run))] { r->kill(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the run's children go with it here.
  }
}

// Waits until a pipe has something, `until` passes or the queue should be looked at again.
void wait_for_pipes(const Run& run, const std::deque<Run>& ahead, std::optional<Clock::time_point> until) {
  pollfd fds[2 * (kMaxRunsAhead + 1)];
  nfds_t n = 0;
  auto watch = [&](const Run& r) {
    if (!r.picture_ready && !r.pictures_ended) fds[n++] = pollfd{r.pictures.get(), POLLIN, 0};
    if (!r.sound_ended && r.sound_bytes.size() < kSoundAheadBytes) fds[n++] = pollfd{r.sound.get(), POLLIN, 0};
  };
  watch(run);
  for (const Run& r : ahead) watch(r);
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(kReadPollMs));
  if (until) wait = std::min(wait, std::max(std::chrono::nanoseconds(0), *until - Clock::now()));
  const timespec ts{.tv_sec = 0, .tv_nsec = static_cast<long>(wait.count())};
  (void)::ppoll(fds, n, &ts, nullptr);
}

}  // namespace

NdiClipOutcome ndi_play_clip(const NdiPlayoutContext& ctx, ClipRun clip) {
  if (auto early = before_start(ctx.commands)) return std::move(*early);

  const engine::FrameRate fps = clip.frame_rate ? *clip.frame_rate : probe_frame_rate(clip.path);
  const auto period = Timeline(fps).period();
  const SlotClass on_time;
  auto first = start_run(ctx, clip.path, clip.start_secs, clip.end_secs, fps);
  if (!first) return NdiClipOutcome::Error{first.error().plain()};
  Run run = std::move(*first);
  double run_start = clip.start_secs;
  // The next loop runs, started while this one plays so the joint has its pictures at hand.
  std::deque<Run> ahead;
  // Loop runs being started, oldest first, each on a thread of its own: a spawn waits until
  // its child has left the parent's memory, which a busy machine can make take a while.
  std::deque<std::future<Result<Run>>> starting;
  std::optional<std::string> ahead_failure;
  // How many loop runs are under way beside the one on air: one, unless ffmpeg takes longer
  // to its first picture than a run lasts (a short loop on a busy machine); then as many as
  // cover that time, or a joint would wait for its pictures. (Each more slows the others'
  // start, and holds a child and a picture.)
  size_t runs_ahead = 1;
  std::optional<uint64_t> run_pictures;  // the pictures of a loop run, once known
  if (clip.end_secs) run_pictures = picture_cap(clip.end_secs, ctx.in_secs, fps);
  auto learn_start_time = [&](std::optional<Clock::duration> measured) {
    if (measured) remember_start_time(*measured);
    if (!run_pictures || *run_pictures == 0) return;
    const auto run_time = period * static_cast<int64_t>(*run_pictures);
    const auto needed = static_cast<size_t>((remembered_start_time() * 3 / 2) / run_time) + 1;
    runs_ahead = std::clamp(needed, runs_ahead, kMaxRunsAhead);
  };
  // A loop shorter than ffmpeg's start here has its next runs under way from the start on,
  // beside the first (which they slow a little); any other from its first picture on.
  learn_start_time(std::nullopt);
  const bool ahead_from_the_start = runs_ahead > 1;
  bool first_run_timed = false;
  auto top_up_ahead = [&] {
    if (ahead.size() + starting.size() >= runs_ahead || ahead_failure || !ctx.loops || !ctx.loops()) return;
    starting.push_back(std::async(std::launch::async, [&ctx, path = clip.path, end = clip.end_secs, fps] {
      return start_run(ctx, path, ctx.in_secs, end, fps);
    }));
  };
  auto take_started = [&] {
    while (!starting.empty() && starting.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      Result<Run> r = starting.front().get();
      starting.pop_front();
      if (r) ahead.push_back(std::move(*r));
      else ahead_failure = r.error().plain();
    }
  };
  auto drop_ahead = [&] {
    for (auto& f : starting) {
      if (Result<Run> r = f.get()) r->kill();
    }
    starting.clear();
    for (Run& r : ahead) r.kill();
    ahead.clear();
  };
  auto kill_all = [&] {
    run.kill();
    drop_ahead();
  };

  uint64_t sent = 0;  // pictures sent by this playout, over every loop run
  NdiVideoFrame frame{.width = ctx.width,
                      .height = ctx.height,
                      .fps_num = static_cast<int32_t>(fps.num),
                      .fps_den = static_cast<int32_t>(fps.den),
                      .data = std::vector<uint8_t>(run.picture.size(), 0)};
  // The clip leaves the air: black in the slot after its last picture, one of the clip's
  // frame intervals later (before the children are reaped, which takes its time).
  auto go_black = [&] {
    if (sent > 0) ctx.sender.send_video(ctx.black, frame.fps_num, frame.fps_den);
  };
  SoundLine sound(ctx, clip.id, fps);
  uint64_t sent_in_run = 0;
  Clock::time_point last_taken{};
  // Fired and paused at once: held on the first picture rather than on black.
  bool pause_on_first_picture = false;
  bool ending = false;
  std::optional<std::string> failure;     // a loop run that could not start
  std::optional<std::string> unplayable;  // the file could not be read: why

  for (;;) {
    RecvStatus status;
    std::optional<NdiCommand> cmd = ctx.commands.try_recv(&status);
    if (cmd) {
      if (auto* set = cmd->get_if<NdiCommand::SetEnd>()) {
        // The children keep the "-t" they started with: a later out point ends there. The
        // loop runs made for the old out point are made again.
        clip.end_secs = set->end_secs;
        run.picture_cap = std::max(picture_cap(clip.end_secs, run_start, fps), run.pictures_read);
        if (run.pictures_read >= run.picture_cap && !run.pictures_ended) {
          run.pictures_ended = true;
          run.ended_by_out_point = true;
        }
        drop_ahead();
        if (clip.end_secs) run_pictures = picture_cap(clip.end_secs, ctx.in_secs, fps);
        continue;
      }
      if (cmd->is<NdiCommand::Pause>() && sent == 0) {
        pause_on_first_picture = true;
        continue;
      }
    }
    if (cmd || status == RecvStatus::Closed) {
      std::vector<uint8_t> held = sent > 0 ? frame.data : std::vector<uint8_t>{};
      const bool hands_over = cmd && (cmd->is<NdiCommand::Play>() || cmd->is<NdiCommand::Pause>());
      NdiClipOutcome outcome = ended_by(ctx, std::move(cmd), std::move(held));  // the silence, at once
      if (!hands_over) go_black();
      kill_all();
      return outcome;
    }

    pump(run);
    take_started();
    for (Run& r : ahead) pump(r);
    if (!first_run_timed && run.first_picture_after) {
      first_run_timed = true;
      learn_start_time(run.first_picture_after);
    }
    if (sent_in_run > 0 || ahead_from_the_start) top_up_ahead();
    const bool given = run.picture_ready && sound.give(sent, run);

    if (auto due = sent > 0 ? sound.next_due(sent - 1, last_taken) : std::nullopt) {
      if (Clock::now() >= *due) {
        const float level = sound.send_block();
        if (level > 0.0f) emit_level(ctx.app, kNdiAudioLevelEvent, level);
        continue;
      }
    }

    // The picture goes just before its slot, not a whole interval ahead blocked in the
    // runtime's clock: a Stop meanwhile then takes the very next slot.
    const std::optional<Clock::time_point> slot =
        given && sound.clear_for(sent)
            ? std::optional<Clock::time_point>(sent > 0 ? last_taken + period - kPictureLead : Clock::time_point{})
            : std::nullopt;
    if (slot && Clock::now() >= *slot) {
      std::swap(frame.data, run.picture);
      run.picture_ready = false;
      if (pause_on_first_picture) {
        kill_all();
        return ended_by(ctx, NdiCommand::Pause{}, std::move(frame.data));
      }
      ctx.sender.send_video(frame);
      last_taken = Clock::now();
      ctx.produced = true;
      ++sent;
      ++sent_in_run;
      continue;
    }

    if (!ending && run.exhausted()) {
      if (auto why = run.ended_by_out_point ? std::nullopt
                                            : file_failure(clip.path, run.file, run.pictures_read == 0)) {
        unplayable = std::move(why);  // the clip ends here
      } else if (sent_in_run > 0 && ctx.loops && ctx.loops()) {
        run_pictures = run.pictures_read;
        top_up_ahead();
        take_started();
        if (ahead.empty() && !starting.empty() && !ahead_failure) {
          // The next run is still starting: the joint waits for it, the last picture on air.
          wait_for_pipes(run, ahead, Clock::now() + std::chrono::milliseconds(kReadPollMs));
          continue;
        }
        if (!ahead.empty()) {
          Run done = std::move(run);
          run = std::move(ahead.front());
          ahead.pop_front();
          retire(std::move(done));
          run_start = ctx.in_secs;
          sent_in_run = 0;
          // The run that takes over tells how long ffmpeg takes to start here and now.
          if (run.first_picture_after) learn_start_time(run.first_picture_after);
          continue;
        }
        // The loop run cannot start: the clip ends and the task tells why.
        failure = ahead_failure;
      }
      ending = true;
      sound.finish();
    }
    if (ending && sound.drained()) break;

    std::optional<Clock::time_point> wake = sent > 0 ? sound.next_due(sent - 1, last_taken) : std::nullopt;
    if (slot) wake = wake ? std::min(*wake, *slot) : *slot;
    wait_for_pipes(run, ahead, wake);
  }

  go_black();
  kill_all();
  emit_level(ctx.app, kNdiAudioLevelEvent, 0.0f);
  if (unplayable) return NdiClipOutcome::Error{"the file could not be read: " + *unplayable, std::move(unplayable)};
  if (failure) return NdiClipOutcome::Error{std::move(*failure)};
  if (run.ended_by_out_point) return NdiClipOutcome::Ended{};
  // End of the stream: a command already waiting decides.
  RecvStatus status;
  std::optional<NdiCommand> waiting = ctx.commands.try_recv(&status);
  if (waiting) {
    if (auto* p = waiting->get_if<NdiCommand::Play>()) return NdiClipOutcome::Play{std::move(p->request)};
  }
  // Paused before a picture came: nothing to hold, so the clip stops as at its end.
  if (pause_on_first_picture || (waiting && (waiting->is<NdiCommand::Pause>() || waiting->is<NdiCommand::Stop>()))) {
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
  const std::optional<FileIdentity> file = identify_file(run.path);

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
    if (auto why = file_failure(run.path, file, /*produced_nothing=*/!ctx.produced))
      return NdiClipOutcome::Error{"the file could not be read: " + *why, std::move(why)};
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
