#pragma once
// Opening clip files in-process: the owning input, its decoders and the seek.
#include <optional>
#include <string>

#include "core/error.h"
#include "engine/ff.h"
#include "engine/picture_shape.h"

namespace vorn::engine {

// An opened container whose stream information has been read.
struct MediaInput {
  ff::FormatPtr fmt;
  AVFormatContext* get() const { return fmt.get(); }
};

// How much of a file is read to learn its streams before the caller decodes it.
enum class StreamProbe {
  // FFmpeg's analysis, which decodes the first pictures and sound of every stream.
  full,
  // For a clip about to play, whose decoders learn the picture and sample formats and the
  // reorder delay from the stream itself: an MP4/QuickTime file, whose header describes
  // every stream, is not analysed (on a 1080p clip that decode of its first pictures is
  // several milliseconds ahead of the first picture on air); any other container, or a
  // header that leaves a stream undescribed, gets the full analysis.
  to_play,
};

// Opens a local file (only the file protocol is allowed; a relative path is opened as
// "file:" + path, so a colon in a name never selects another protocol) and reads its stream
// information. A path with a NUL byte is refused.
Result<MediaInput> open_media_input(const std::string& path, StreamProbe probe = StreamProbe::full);

// Closes and frees the input.
void close_media_input(MediaInput& input);

// An opened decoder for one stream of an input.
struct StreamDecoder {
  ff::CodecContextPtr ctx;
  int stream_index = -1;
  AVRational time_base{0, 1};
};

// What the decoder's stream says of its pictures' shape (for a scaler to honour).
StreamShape decoder_stream_shape(const MediaInput& input, const StreamDecoder& dec);

// The decoder of the first video stream (attached pictures included), on `threads` threads
// (each clip is decoded on a thread of its own, so by default one); libdav1d is preferred
// for AV1. Nothing when that stream has no usable decoder.
std::optional<StreamDecoder> open_video_decoder(const MediaInput& input, int threads = 1);

// The decoder of the first audio stream, or nothing.
std::optional<StreamDecoder> open_audio_decoder(const MediaInput& input);

// Seeks the whole input to the given second (NaN seeks to 0, huge values saturate). The
// result is ignored on purpose: a file that cannot seek is read from its start and the
// caller's start threshold drops what lies before.
void seek_input(const MediaInput& input, double secs);

// A decoded frame's time in seconds: its presentation timestamp, else the best-effort one,
// scaled by the time base; 0.0 without either.
double frame_time_secs(const AVFrame* frame, AVRational time_base);

}  // namespace vorn::engine
