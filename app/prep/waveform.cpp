#include "prep/waveform.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/redirect_error.hpp>

#include "core/atomic_file.h"
#include "core/process.h"
#include "core/regular_file.h"
#include "core/tools.h"

namespace vorn::prep {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr uint32_t kMagnitudeMask = 0x7fffffffu;
constexpr uint32_t kExponentAll = 0x7f800000u;  // inf or NaN once the sign is cleared

uint32_t load_le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Reads the pipe to its end straight into one growing buffer, no second copy.
rt::Task<Result<std::string>> read_pipe(asio::posix::stream_descriptor& pipe) {
  std::string buf;
  size_t used = 0;
  for (;;) {
    if (buf.size() - used < kReadBlock) buf.resize(std::max(buf.size() * 2, used + kReadBlock));
    boost::system::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buf.data() + used, buf.size() - used),
                                             asio::redirect_error(asio::use_awaitable, ec));
    used += n;
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Error(ec.message());
  }
  buf.resize(used);
  co_return buf;
}

}  // namespace

float peak_max(std::span<const float> values) {
  float m = 0.0f;
  for (float v : values)
    if (v > m) m = v;  // a NaN compares false and is passed over
  return m;
}

std::vector<float> fold_waveform_peaks(std::string_view raw) {
  std::vector<float> peaks(kWaveformPeaks, 0.0f);
  const size_t n = raw.size() / 4;
  if (n == 0) return peaks;
  const size_t chunk = (n + kWaveformPeaks - 1) / kWaveformPeaks;
  for (size_t i = 0; i < kWaveformPeaks; ++i) {
    const size_t start = i * chunk;
    const size_t end = std::min((i + 1) * chunk, n);
    if (end <= start) break;  // every later bucket is empty too
    // With the sign cleared, finite floats order like their bit patterns.
    uint32_t loudest = 0;
    for (size_t k = start; k < end; ++k) {
      uint32_t bits = load_le32(raw.data() + 4 * k) & kMagnitudeMask;
      if (bits < kExponentAll && bits > loudest) loudest = bits;
    }
    peaks[i] = std::bit_cast<float>(loudest);
  }
  const float m = peak_max(peaks);
  if (m > 0.0f)
    for (float& p : peaks) p /= m;
  return peaks;
}

rt::Task<Result<std::vector<float>>> extract_waveform_peaks(std::string input) {
  ChildOptions opts;
  opts.argv = {tool_path("ffmpeg"), "-i",  tool_input_arg(input), "-vn", "-map", "0:a:0", "-ac", "1", "-ar",
               std::to_string(kWaveformSampleRate), "-f", "f32le", "pipe:1"};
  // ffmpeg reads keystrokes from its standard input ("q" stops it): never hand it ours.
  opts.in = ChildStream::Null;
  opts.out = ChildStream::Pipe;
  opts.err = ChildStream::Null;
  auto spawned = Child::spawn(opts);
  if (!spawned) co_return ffmpeg_spawn_error(spawned.error());
  Child child = std::move(*spawned);
  auto samples = co_await read_pipe(child.stdout_pipe());
  if (!samples) co_return std::move(samples).error();
  ExitStatus status = co_await child.wait();
  if (!status.success() || samples->empty())
    co_return Error(fmt::format("ffmpeg produced no audio samples for {} (missing f32le muxer/pcm_f32le encoder?)", input));
  co_return fold_waveform_peaks(*samples);
}

std::string peaks_cache_path(std::string_view folder, std::string_view media_id) {
  std::string name = fmt::format("{}.peaks.bin", media_id);
  if (folder.empty()) return name;
  return (fs::path(folder) / name).string();
}

Status write_peaks_cache(std::string_view folder, std::string_view media_id, std::span<const float> peaks) {
  const fs::path path = peaks_cache_path(folder, media_id);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value());
  }
  std::string bytes(peaks.size() * 4, '\0');
  for (size_t i = 0; i < peaks.size(); ++i) {
    uint32_t v = std::bit_cast<uint32_t>(peaks[i]);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  // Whole or not at all: a torn peaks file would draw a wrong waveform from then on.
  return replace_file_atomically(path.string(), bytes);
}

std::optional<std::vector<float>> read_peaks_cache(std::string_view folder, std::string_view media_id) {
  // Only a regular file: a FIFO or a device in its place would hold start-up for ever.
  auto bytes = read_regular_file(peaks_cache_path(folder, media_id));
  if (!bytes) return std::nullopt;
  size_t n = bytes->size() / 4;
  std::vector<float> peaks(n);
  for (size_t i = 0; i < n; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + i * 4);
    uint32_t bits = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    std::memcpy(&peaks[i], &bits, 4);
  }
  return peaks;
}

}  // namespace vorn::prep
