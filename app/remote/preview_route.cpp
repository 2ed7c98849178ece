/*
 * Turns the latest video frame into a JPEG held in memory: the frame is copied out of its slot,
 * converted from NV12 to RGB, then compressed by libjpeg through a destination that appends to a
 * string. Every failure on that path ends in the same cached black still, so the route answers 200
 * with an image type either way. libjpeg reports fatal errors through a callback that must not
 * return, which is why the compressor is kept apart in a frame of plain C objects.
 */
#include "remote/preview_route.h"

#include <csetjmp>
#include <cstdio>
#include <mutex>

#include <jpeglib.h>

namespace vorn::remote {

namespace {

// The library's default error handler calls exit(); ours jumps back to the encoder.
struct ErrorJump {
  // Must stay the first member: jump_on_error casts libjpeg's pointer to it back to the whole
  // ErrorJump. StringDest relies on the same layout.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jump_on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }
void no_message(j_common_ptr) {}

constexpr std::size_t kDestChunk = 4096;

struct StringDest {
  jpeg_destination_mgr mgr;
  std::string* out;
  JOCTET chunk[kDestChunk];
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  d->mgr.next_output_byte = d->chunk;
  d->mgr.free_in_buffer = kDestChunk;
}

// libjpeg calls this when the chunk is full, and all of it has to be taken whatever free_in_buffer
// says. TRUE tells it that the data was consumed and it may go on.
boolean dest_flush(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  d->out->append(reinterpret_cast<const char*>(d->chunk), kDestChunk);
  d->mgr.next_output_byte = d->chunk;
  d->mgr.free_in_buffer = kDestChunk;
  return TRUE;
}

// Only the used part of the last chunk is appended: with 96 bytes still free, 4096 - 96 = 4000
// bytes.
void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  d->out->append(reinterpret_cast<const char*>(d->chunk), kDestChunk - d->mgr.free_in_buffer);
}

// Only plain C objects live in this frame: the error jump skips no destructor.
bool compress_rgb(StringDest* dest, const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, int quality) {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jump_on_error;
  err.mgr.output_message = no_message;
  // Armed before the first call that can fail. A jump lands here with a nonzero value, and the
  // half-built compressor is released.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->mgr.init_destination = dest_init;
  dest->mgr.empty_output_buffer = dest_flush;
  dest->mgr.term_destination = dest_term;
  cinfo.dest = &dest->mgr;
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Picks its defaults from the input colour space, so that is set before this call, and quality
  // and sampling are changed after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    // The defaults halve the chroma resolution both ways; factors of 1 keep it full for each
    // component.
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Widened to size_t before multiplying, so the row offset cannot wrap at 32 bits. libjpeg
    // moves next_scanline on, which ends the loop.
    JSAMPROW row = const_cast<JSAMPLE*>(rgb + static_cast<std::size_t>(cinfo.next_scanline) * w * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::uint8_t to_byte(float v) {
  // Written as a negation so that NaN also gives 0. Both bounds are needed, as converting an
  // out-of-range float to an integer is undefined; fractions are cut off.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::vector<std::uint8_t> nv12_to_rgb(std::span<const std::uint8_t> nv12, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {};
  const std::uint64_t W = w, H = h;
  // The last V byte read sits at the end of the last chroma row a picture this size uses.
  const std::uint64_t needed = W * H + ((H - 1) / 2) * W + ((W - 1) & ~std::uint64_t{1}) + 2;
  // For 4 x 2 pixels `needed` is 8 + 0 + 2 + 2 = 12 bytes. A longer buffer is accepted and its
  // tail ignored.
  if (nv12.size() < needed) return {};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(W * H * 3));
  const std::uint8_t* luma = nv12.data();
  const std::uint8_t* chroma = nv12.data() + W * H;
  std::uint8_t* out = rgb.data();
  for (std::uint64_t r = 0; r < H; ++r) {
    const std::uint8_t* crow = chroma + (r / 2) * W;
    for (std::uint64_t c = 0; c < W; ++c) {
      const float y = luma[r * W + c];
      // Columns 0 and 1 share pair 0, columns 2 and 3 pair 2. With Y 100, U 128 and V 228, u is 0
      // and v is 100, giving R 240, G 28 and B 100.
      const std::uint64_t pair = c & ~std::uint64_t{1};
      const float u = static_cast<float>(crow[pair]) - 128.0f;
      const float v = static_cast<float>(crow[pair + 1]) - 128.0f;
      *out++ = to_byte(y + 1.402f * v);
      *out++ = to_byte(y - 0.344f * u - 0.714f * v);
      *out++ = to_byte(y + 1.772f * u);
    }
  }
  return rgb;
}

std::optional<std::string> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h,
                                       int quality) {
  if (w == 0 || h == 0 || rgb.size() < static_cast<std::uint64_t>(w) * h * 3) return std::nullopt;
  std::string out;
  StringDest dest{};
  dest.out = &out;
  // On failure `out` may already hold part of a picture, so it is dropped.
  if (!compress_rgb(&dest, rgb.data(), w, h, quality)) return std::nullopt;
  return out;
}

const std::string& black_preview_jpeg() {
  static std::once_flag once;
  static std::string still;
  // Concurrent first requests wait for one encoding; later calls return the same string.
  std::call_once(once, [] {
    const std::vector<std::uint8_t> black(std::size_t{engine::kPreviewWidth} * engine::kPreviewHeight * 3, 0);
    still = encode_jpeg(black, engine::kPreviewWidth, engine::kPreviewHeight, kBlackStillQuality).value_or("");
  });
  return still;
}

std::string preview_still(const engine::PreviewSlot* slot) {
  if (!slot) return black_preview_jpeg();
  // Copied out under the lock; converted and encoded after it is let go.
  auto frame = slot->read([](const std::optional<engine::PreviewFrame>& f) { return f; });
  if (!frame) return black_preview_jpeg();
  const auto rgb = nv12_to_rgb(frame->data, frame->width, frame->height);
  if (rgb.empty()) return black_preview_jpeg();
  auto jpeg = encode_jpeg(rgb, frame->width, frame->height, kPreviewJpegQuality);
  return jpeg ? std::move(*jpeg) : black_preview_jpeg();
}

rt::Task<http::Response> api_preview_frame(const ApiState& api, const http::Request&, const Captures&) {
  http::Response res{200, {{"Content-Type", std::string(kImageJpeg)}}, preview_still(api.preview.get())};
  co_return res;
}

}  // namespace vorn::remote
