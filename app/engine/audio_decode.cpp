/*
 * Turns one audio file into interleaved float stereo at 48 kHz, on the calling thread.
 * AudioFileReader pulls packets through libav and appends the samples to a left and a right
 * vector. AudioChunkDecoder cuts those into chunks, and append_stereo_chunk interleaves or
 * resamples each one into the caller's buffer. The two sides must stay equally long, since one
 * consumed_ offset serves both. After the last chunk the resampler is flushed once. If any of this
 * fails, decode_audio_file starts again from the beginning of the file with an ffmpeg child.
 */
#include "engine/audio_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/tools.h"
#include "engine/audio_pipe.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace vorn::engine {
namespace {

constexpr int kDefaultSourceRate = 44100;
// Affects just how many channels are kept; split_block still goes by the channel count of each
// decoded block.
constexpr int kDefaultSourceChannels = 2;
// What a missing duration or a bogus one may reserve at most: 30 minutes.
constexpr size_t kMaxReservedFloats = size_t{30} * 60 * kOutputSampleRate * 2;
// ffmpeg's output is taken in pieces of this size when the whole of it is wanted.
constexpr size_t kWholeReadBytes = size_t{1} << 20;

// Unsigned 8-bit sound has its zero at 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
// 0.9921875.
float to_float(uint8_t v) { return static_cast<float>(static_cast<int>(v) - 128) * (1.0f / 128.0f); }
float to_float(int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }
// A float holds 24 significant bits, so the largest inputs round up and INT32_MAX comes out as
// exactly 1.0.
float to_float(int32_t v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); }
float to_float(int64_t v) { return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0)); }
// Float sources are passed on unclamped, so a decoder's overshoot past 1.0 survives this step.
float to_float(float v) { return v; }
float to_float(double v) { return static_cast<float>(v); }

// Appends frame f's samples of channels `first` and `second` (of `channels`) to the sides.
template <class S>
void split_frame(const AVFrame* frame, bool planar, int channels, int first, int second,
                 std::vector<float>& left, std::vector<float>& right) {
  const size_t n = static_cast<size_t>(frame->nb_samples);
  // The offset is taken from the left side and used for both, which relies on the sides being
  // equally long on entry.
  const size_t at = left.size();
  left.resize(at + n);
  right.resize(at + n);
  float* l = left.data() + at;
  float* r = right.data() + at;
  // Planar formats have one pointer per channel in extended_data; packed ones put all channels in
  // the first plane, sample by sample.
  if (planar) {
    const S* a = reinterpret_cast<const S*>(frame->extended_data[first]);
    const S* b = reinterpret_cast<const S*>(frame->extended_data[second]);
    for (size_t i = 0; i < n; ++i) {
      l[i] = to_float(a[i]);
      r[i] = to_float(b[i]);
    }
  } else {
    const S* p = reinterpret_cast<const S*>(frame->extended_data[0]);
    const size_t c = static_cast<size_t>(channels);
    for (size_t i = 0; i < n; ++i) {
      // With 6 channels, frame 2 has its left sample at index 12 and its right at 13.
      l[i] = to_float(p[i * c + static_cast<size_t>(first)]);
      r[i] = to_float(p[i * c + static_cast<size_t>(second)]);
    }
  }
}

// Splits one decoded block into the kept channels: kept channel k takes the block's channel
// min(k, C - 1); with one kept channel both sides get channel 0. False for a block whose
// layout cannot be read.
bool split_block(const AVFrame* frame, int kept, std::vector<float>& left, std::vector<float>& right) {
  const int channels = frame->ch_layout.nb_channels;
  // A refused block returns before anything is appended, so left and right keep equal lengths.
  if (channels <= 0 || frame->nb_samples <= 0 || !frame->extended_data) return false;
  // A mono block in a file opened as stereo gives min(1, 0) = 0, so both sides read channel 0 and
  // no missing plane is touched.
  const int second = kept >= 2 ? std::min(1, channels - 1) : 0;
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  // Planar formats are mapped to their packed twin, so one case per sample type serves both
  // layouts; `planar` carries the difference.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: split_frame<uint8_t>(frame, planar, channels, 0, second, left, right); return true;
    case AV_SAMPLE_FMT_S16: split_frame<int16_t>(frame, planar, channels, 0, second, left, right); return true;
    case AV_SAMPLE_FMT_S32: split_frame<int32_t>(frame, planar, channels, 0, second, left, right); return true;
    case AV_SAMPLE_FMT_S64: split_frame<int64_t>(frame, planar, channels, 0, second, left, right); return true;
    case AV_SAMPLE_FMT_FLT: split_frame<float>(frame, planar, channels, 0, second, left, right); return true;
    case AV_SAMPLE_FMT_DBL: split_frame<double>(frame, planar, channels, 0, second, left, right); return true;
    default: return false;
  }
}

Status check_readable(const std::string& path) {
  // c_str() would end at the NUL, and the open below would then test a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return Error(fmt::format("open {}: the path contains a NUL byte", path));
  }
  // Opened just to get the system's own reason, such as a missing file or denied permission,
  // before libav probes it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::close(fd);
  return {};
}

Result<StreamDecoder> open_stream_decoder(const std::string& path, AVStream* stream) {
  auto failed = [&](const std::string& why) { return Error(fmt::format("decoder for {}: {}", path, why)); };
  const AVCodecParameters* par = stream->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return failed(fmt::format("no decoder for codec {}", avcodec_get_name(par->codec_id)));
  ff::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return failed("avcodec_alloc_context3 failed");
  // The stream's parameters must be in the context before avcodec_open2, since many decoders need
  // the rate, layout or extradata at that point.
  int ret = avcodec_parameters_to_context(ctx.get(), par);
  if (ret < 0) return failed(ff::error_text(ret));
  ret = avcodec_open2(ctx.get(), codec, nullptr);
  if (ret < 0) return failed(ff::error_text(ret));
  return StreamDecoder{std::move(ctx), stream->index, stream->time_base};
}

Result<AudioChunk> decode_with_ffmpeg(const std::string& path) {
  auto pipe = FloatPipe::start(ffmpeg_f32_command(path, std::nullopt, std::nullopt));
  if (!pipe) return ffmpeg_spawn_error(pipe.error());
  AudioChunk out;
  for (;;) {
    // A piece comes back short only when the pipe has ended, and the size asked for is a multiple
    // of four, so no float is split between two pieces.
    auto chunk = pipe->read(kWholeReadBytes);
    append_f32le(chunk.bytes, out);
    if (chunk.ended) break;
  }
  pipe->close_and_wait();
  if (out.empty()) return Error(fmt::format("ffmpeg produced no output for {}", path));
  return out;
}

}  // namespace

void audio_cache_message(std::string_view text) {
  // stderr is unbuffered: the whole line goes out in one write, under the stream's lock.
  std::string line = fmt::format("[AudioCache] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<AudioFileReader> AudioFileReader::open(const std::string& path) {
  if (auto readable = check_readable(path); !readable) return std::move(readable).error();
  auto input = open_media_input(path);
  if (!input) return Error(fmt::format("probe {}: {}", path, input.error().alternate()));

  AVStream* stream = nullptr;
  // The first audio stream in container order wins, whatever its language or default flag.
  for (unsigned i = 0; i < input->get()->nb_streams; ++i) {
    if (input->get()->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      stream = input->get()->streams[i];
      break;
    }
  }
  if (!stream) return Error(fmt::format("no audio track in {}", path));
  auto decoder = open_stream_decoder(path, stream);
  if (!decoder) return std::move(decoder).error();

  AudioFileReader r;
  r.source_rate_ = stream->codecpar->sample_rate > 0 ? stream->codecpar->sample_rate : kDefaultSourceRate;
  const int channels =
      stream->codecpar->ch_layout.nb_channels > 0 ? stream->codecpar->ch_layout.nb_channels : kDefaultSourceChannels;
  r.kept_ = std::min(channels, 2);
  r.input_ = std::move(*input);
  r.decoder_ = std::move(*decoder);
  r.packet_.reset(av_packet_alloc());
  r.frame_.reset(av_frame_alloc());
  if (!r.packet_ || !r.frame_) return Error(fmt::format("decoder for {}: out of memory", path));
  return r;
}

size_t AudioFileReader::expected_floats() const {
  const int64_t duration = input_.get()->duration;
  // An unknown duration is AV_NOPTS_VALUE, which is negative, so it ends here as well.
  if (duration <= 0) return 0;
  // The duration is in microseconds: 10,000,000 gives 10 s x 48,000 x 2 = 960,000 floats.
  const double floats = static_cast<double>(duration) / AV_TIME_BASE * kOutputSampleRate * 2;
  return static_cast<size_t>(std::clamp(floats, 0.0, static_cast<double>(kMaxReservedFloats)));
}

void AudioFileReader::take_frames(std::vector<float>& left, std::vector<float>& right) {
  // Runs until the decoder wants more input, has ended or reports an error; one packet may give no
  // frame or several.
  while (avcodec_receive_frame(decoder_.ctx.get(), frame_.get()) >= 0) {
    (void)split_block(frame_.get(), kept_, left, right);
    av_frame_unref(frame_.get());
  }
}

// Returning true means one packet of the stream was used up, not that samples came out, so callers
// must loop on the vectors' sizes.
bool AudioFileReader::read_more(std::vector<float>& left, std::vector<float>& right) {
  if (ended_) return false;
  for (;;) {
    // A read error is treated like the end of the file: what was decoded so far is kept.
    if (av_read_frame(input_.get(), packet_.get()) < 0) {
      // The decoder may still hold frames back; they belong to the file.
      (void)avcodec_send_packet(decoder_.ctx.get(), nullptr);
      take_frames(left, right);
      ended_ = true;
      return false;
    }
    if (packet_->stream_index != decoder_.stream_index) {
      av_packet_unref(packet_.get());
      continue;
    }
    int sent = avcodec_send_packet(decoder_.ctx.get(), packet_.get());
    // avcodec_send_packet leaves the packet with the caller, so it is released here whether or not
    // it was accepted.
    av_packet_unref(packet_.get());
    // A packet that does not decode is skipped.
    if (sent >= 0) take_frames(left, right);
    return true;
  }
}

Status append_stereo_chunk(const float* left, const float* right, size_t frames,
                           std::optional<SincResampler>& resampler, std::vector<float>& out) {
  constexpr size_t kChunk = SincResampler::kChunkFrames;
  if (!resampler) {
    const size_t at = out.size();
    out.resize(at + 2 * frames);
    float* dst = out.data() + at;
    for (size_t i = 0; i < frames; ++i) {
      dst[2 * i] = left[i];
      dst[2 * i + 1] = right[i];
    }
    return {};
  }
  Status done;
  if (frames == kChunk) {
    done = resampler->process(left, right, frames, out);
  } else {
    // With a resampler, process is given full chunks, so a short one is copied into zeroed
    // buffers. 1,808 frames are followed by 2,288 of silence.
    std::vector<float> l(kChunk, 0.0f), r(kChunk, 0.0f);
    std::copy_n(left, std::min(frames, kChunk), l.begin());
    std::copy_n(right, std::min(frames, kChunk), r.begin());
    done = resampler->process(l.data(), r.data(), kChunk, out);
  }
  if (!done) return Error(fmt::format("resample: {}", done.error().plain()));
  return {};
}

Result<AudioChunkDecoder> AudioChunkDecoder::open(const std::string& path) {
  auto reader = AudioFileReader::open(path);
  if (!reader) return std::move(reader).error();
  AudioChunkDecoder d(std::move(*reader));
  // A 48 kHz source gets no resampler, and its samples then pass through append_stereo_chunk
  // unchanged.
  if (d.reader_.source_rate() != kOutputSampleRate) {
    auto rs = SincResampler::create(d.reader_.source_rate());
    if (!rs) return Error(fmt::format("resampler init: {}", rs.error().plain()));
    d.resampler_.emplace(std::move(*rs));
  }
  return d;
}

// A resampled file of 10,000 frames gives chunks of 4,096, 4,096 and 1,808, the last with the
// tail, then a step with done set. With 8,192 frames the tail comes as a step of its own after two
// full chunks. Without a resampler that step is missing, so callers should stop on done rather
// than wait for last.
Result<AudioChunkDecoder::Step> AudioChunkDecoder::next(std::vector<float>& out) {
  constexpr size_t kChunk = SincResampler::kChunkFrames;
  // Loops because a packet may add few frames or none; after this, fewer than kChunk frames left
  // means the input has ended.
  while (!input_ended_ && left_.size() - consumed_ < kChunk) {
    input_ended_ = !reader_.read_more(left_, right_);
  }
  const size_t available = std::min(left_.size(), right_.size()) - consumed_;
  if (available == 0) {
    const size_t before = out.size();
    // The second time round the flush adds nothing, which is what turns the next call into done.
    auto flushed = flush_resampler(out);
    if (!flushed) return std::move(flushed).error();
    if (out.size() > before) return Step{false, true};
    return Step{true, false};
  }
  const size_t frames = std::min(available, kChunk);
  auto converted = append_stereo_chunk(left_.data() + consumed_, right_.data() + consumed_, frames, resampler_, out);
  consumed_ += frames;
  // Counts real frames without the padding, and must be updated before the flush below, which
  // passes the total to the resampler.
  frames_in_ += frames;
  if (converted && frames < kChunk) converted = flush_resampler(out);
  // Drop what was consumed once it would be worth moving the rest.
  if (consumed_ == left_.size() || consumed_ >= 16 * kChunk) {
    left_.erase(left_.begin(), left_.begin() + static_cast<ptrdiff_t>(consumed_));
    right_.erase(right_.begin(), right_.begin() + static_cast<ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  // Checked after the bookkeeping, so the offsets stay consistent even when the conversion failed.
  if (!converted) return std::move(converted).error();
  return Step{false, frames < kChunk};
}

Status AudioChunkDecoder::flush_resampler(std::vector<float>& out) {
  if (!resampler_ || flushed_) return {};
  // Set before finish runs, so a failed flush is not tried a second time.
  flushed_ = true;
  auto done = resampler_->finish(frames_in_, out);
  if (!done) return Error(fmt::format("resample: {}", done.error().plain()));
  return {};
}

Result<AudioChunk> decode_audio_in_process(const std::string& path) {
  auto decoder = AudioChunkDecoder::open(path);
  if (!decoder) return std::move(decoder).error();
  AudioChunk out;
  // The extra 16,384 floats leave room for two more stereo chunks, so a slightly low duration need
  // not cause a reallocation.
  out.reserve(decoder->reader().expected_floats() + 2 * 2 * SincResampler::kChunkFrames);
  for (;;) {
    auto step = decoder->next(out);
    if (!step) return std::move(step).error();
    if (step->done) break;
  }
  // Counting silence from the decoder as an error lets decode_audio_file give ffmpeg a try.
  if (out.empty()) return Error(fmt::format("no audio decoded from {}", path));
  return out;
}

Result<AudioChunk> decode_audio_file(const std::string& path) {
  auto decoded = decode_audio_in_process(path);
  if (decoded) return decoded;
  audio_cache_message(
      fmt::format("{} failed for {} ({}), trying ffmpeg", kToolkitName, path, decoded.error().plain()));
  // Samples libav produced before failing are dropped with its result, so the two decoders' output
  // is not mixed.
  return decode_with_ffmpeg(path);
}

void append_f32le(std::string_view bytes, std::vector<float>& out) {
  // Whole floats only: 10 bytes give 2 floats. Copying with memcpy also avoids any alignment
  // demand on the source bytes.
  const size_t n = bytes.size() / sizeof(float);
  const size_t at = out.size();
  out.resize(at + n);
  // The platform is little-endian, as the raw format is.
  static_assert(std::endian::native == std::endian::little);
  if (n) std::memcpy(out.data() + at, bytes.data(), n * sizeof(float));
}

std::vector<std::string> ffmpeg_f32_command(const std::string& path, std::optional<double> seek_secs,
                                            std::optional<double> limit_secs) {
  std::vector<std::string> argv = {tool_path("ffmpeg")};
  // Option order matters to ffmpeg: -ss before -i seeks in the input, while -t after it limits the
  // output's length, counted from the seek point.
  if (seek_secs) argv.insert(argv.end(), {"-accurate_seek", "-ss", fmt::format("{:.3f}", *seek_secs)});
  argv.insert(argv.end(), {"-i", tool_input_arg(path), "-vn", "-f", "f32le", "-ar", "48000", "-ac", "2"});
  if (limit_secs) argv.insert(argv.end(), {"-t", fmt::format("{:.3f}", *limit_secs)});
  argv.push_back("pipe:1");
  return argv;
}

}  // namespace vorn::engine
