#include "engine/av.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "engine/media_check.h"
#include "engine/media_input.h"

namespace vorn::engine {
namespace {

// Video packets in a row without a picture before the decoder is given up on.
constexpr int kMaxPacketsWithoutPicture = 256;

bool positive(AVRational r) { return r.num > 0 && r.den > 0; }

// Whether the decoder gives a frame (a picture or a piece of sound) from the first packets
// of its stream.
bool decodes_a_frame(const MediaInput& input, StreamDecoder& dec) {
  ff::PacketPtr pkt(av_packet_alloc());
  ff::FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) return false;
  int unanswered = 0;
  while (unanswered < kMaxPacketsWithoutPicture && av_read_frame(input.get(), pkt.get()) >= 0) {
    if (pkt->stream_index != dec.stream_index) {
      av_packet_unref(pkt.get());
      continue;
    }
    int sent = avcodec_send_packet(dec.ctx.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (sent < 0) return false;
    int got = avcodec_receive_frame(dec.ctx.get(), frame.get());
    if (got >= 0) return true;
    if (got != AVERROR(EAGAIN)) return false;
    ++unanswered;
  }
  (void)avcodec_send_packet(dec.ctx.get(), nullptr);
  return avcodec_receive_frame(dec.ctx.get(), frame.get()) >= 0;
}

}  // namespace

FrameRate choose_frame_rate(std::optional<FrameRate> given, AVRational stream_avg) {
  if (given && given->num >= 1 && given->den >= 1) return *given;
  if (positive(stream_avg)) return {static_cast<uint32_t>(stream_avg.num), static_cast<uint32_t>(stream_avg.den)};
  return {};
}

FrameRate probe_frame_rate(const std::string& path) {
  auto input = open_media_input(path);
  if (!input) return {};
  AVFormatContext* fmt = input->get();
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    AVRational r = ff::stream_frame_rate(st);
    if (positive(r)) return {static_cast<uint32_t>(r.num), static_cast<uint32_t>(r.den)};
  }
  return {};
}

bool probe_video_decodable(const std::string& path) {
  auto input = open_media_input(path);
  if (!input) return false;
  AVFormatContext* fmt = input->get();
  bool has_video = false;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) has_video = true;
  }
  if (!has_video) return true;
  auto dec = open_video_decoder(*input);
  if (!dec) return false;
  return decodes_a_frame(*input, *dec);
}

}  // namespace vorn::engine

namespace vorn::engine {
namespace {

bool has_stream(const MediaInput& input, AVMediaType type) {
  const AVFormatContext* fmt = input.get();
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (fmt->streams[i]->codecpar->codec_type == type) return true;
  return false;
}

// FFmpeg's words for why a file would not open, without the call's name and error code.
std::string operator_words(const Error& e) {
  std::string text = e.chain().empty() ? e.plain() : e.chain().back();
  const size_t code = text.rfind(" (");
  if (code != std::string::npos && text.back() == ')') text.erase(code);
  return text;
}

Status decodes(const MediaInput& input, AVMediaType type) {
  std::optional<StreamDecoder> dec = type == AVMEDIA_TYPE_VIDEO ? open_video_decoder(input) : open_audio_decoder(input);
  const char* what = type == AVMEDIA_TYPE_VIDEO ? "picture" : "sound";
  if (!dec) return Error(fmt::format("its {} cannot be decoded (no decoder)", what));
  if (!decodes_a_frame(input, *dec)) return Error(fmt::format("its {} cannot be decoded", what));
  return {};
}

}  // namespace

std::string unplayable_message(std::string_view path, const Error& why) {
  return fmt::format("Cannot play {}: {}", path, why.plain());
}

namespace {

// A file's identity as far as its verdict goes: the same path, the same inode on the same
// device, and the same size and modification time. A file replaced, rewritten, grown or cut
// is another file and is judged again.
struct FileKey {
  std::string path;
  dev_t device;
  ino_t inode;
  off_t size;
  int64_t mtime_ns;
  auto operator<=>(const FileKey&) const = default;
};

FileKey key_of(const std::string& path, const struct stat& st) {
  return FileKey{path, st.st_dev, st.st_ino, st.st_size,
                 int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Verdicts of files judged so far, oldest first out once the count is reached: a show's
// library fits many times over, and a verdict costs a path and a short text.
constexpr size_t kVerdictsKept = 4096;

class Verdicts {
 public:
  std::optional<Status> find(const FileKey& key) {
    std::lock_guard lock(mu_);
    auto it = verdicts_.find(key);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }
  void keep(FileKey key, const Status& verdict) {
    std::lock_guard lock(mu_);
    // A file judged under a key it no longer has takes no room.
    if (auto it = newest_of_path_.find(key.path); it != newest_of_path_.end()) verdicts_.erase(it->second);
    newest_of_path_[key.path] = key;
    if (!verdicts_.emplace(key, verdict).second) return;
    order_.push_back(std::move(key));
    while (order_.size() > kVerdictsKept) {
      const FileKey& old = order_.front();
      verdicts_.erase(old);
      if (auto it = newest_of_path_.find(old.path); it != newest_of_path_.end() && it->second == old)
        newest_of_path_.erase(it);
      order_.pop_front();
    }
  }

 private:
  std::mutex mu_;
  std::map<FileKey, Status> verdicts_;
  std::map<std::string, FileKey> newest_of_path_;
  std::deque<FileKey> order_;  // may name keys already erased: they are skipped on the way out
};

Verdicts& verdicts() {
  static auto* v = new Verdicts;  // asked from any thread until the process ends
  return *v;
}

Status judge_opened(const std::string& path) {
  auto input = open_media_input(path, StreamProbe::to_play);
  if (!input) return Error(operator_words(input.error()));
  if (has_stream(*input, AVMEDIA_TYPE_VIDEO)) return decodes(*input, AVMEDIA_TYPE_VIDEO);
  if (has_stream(*input, AVMEDIA_TYPE_AUDIO)) return decodes(*input, AVMEDIA_TYPE_AUDIO);
  return Error("it holds no picture and no sound");
}

}  // namespace

Status check_playable(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error("the path contains a NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (st.st_size == 0) return Error("the file is empty");
  FileKey key = key_of(path, st);
  if (auto known = verdicts().find(key)) return *known;
  Status verdict = judge_opened(path);
  verdicts().keep(std::move(key), verdict);
  return verdict;
}

}  // namespace vorn::engine
