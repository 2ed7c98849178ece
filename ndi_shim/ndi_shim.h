#pragma once
// The NDI runtime as the program reaches it through libndi_shim.so.1: the three records
// it hands over (fields in the runtime's order) and the eight calls the shim exports.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The four bytes B, G, R, A and F, L, T, p as little-endian codes.
#define VORN_NDI_FOURCC_BGRA 0x41524742u
#define VORN_NDI_FOURCC_FLTP 0x70544C46u
#define VORN_NDI_FRAME_PROGRESSIVE 1

typedef struct VornNdiSendCreate {
  const char* source_name;  // NUL-terminated
  const char* groups;       // null: the runtime's default groups
  bool clock_video;         // the runtime paces video sends to the frames' rate
  bool clock_audio;
} VornNdiSendCreate;

typedef struct VornNdiVideoFrame {
  int32_t x_resolution;
  int32_t y_resolution;
  uint32_t fourcc;
  int32_t frame_rate_numerator;
  int32_t frame_rate_denominator;
  float picture_aspect_ratio;
  int32_t frame_format;
  int64_t timecode;
  uint8_t* data;  // rows top to bottom
  int32_t line_stride;
  const char* metadata;
  int64_t timestamp;
} VornNdiVideoFrame;

typedef struct VornNdiAudioFrame {
  int32_t sample_rate;
  int32_t channels;
  int32_t samples;  // per channel
  int64_t timecode;
  uint32_t fourcc;
  uint8_t* data;  // planar: every channel's samples one after another
  int32_t channel_stride;  // bytes from one channel's first sample to the next channel's
  const char* metadata;
  int64_t timestamp;
} VornNdiAudioFrame;

typedef void* VornNdiSender;

bool NDIlib_initialize(void);
void NDIlib_destroy(void);
VornNdiSender NDIlib_send_create(const VornNdiSendCreate* create);
void NDIlib_send_destroy(VornNdiSender sender);
// With clock video on, returns about one frame period after the previous frame.
void NDIlib_send_send_video_v2(VornNdiSender sender, const VornNdiVideoFrame* frame);
// A record with every field zero or null flushes what the runtime still holds.
void NDIlib_send_send_video_async_v2(VornNdiSender sender, const VornNdiVideoFrame* frame);
void NDIlib_send_send_audio_v3(VornNdiSender sender, const VornNdiAudioFrame* frame);
// Where the runtime library was found, owned by the shim; null when there is none.
const char* ndi_shim_runtime_path(void);

#ifdef __cplusplus
}
#endif
