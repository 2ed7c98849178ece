#pragma once
// "/preview/frame": what the kvq video output plays, as a small JPEG made afresh for each
// request, or a black still of the same size while nothing has been decoded.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/preview.h"
#include "remote/routes.h"

namespace vorn::remote {

inline constexpr int kPreviewJpegQuality = 75;
// Quality 50 keeps the standard quantisation tables as they are.
inline constexpr int kBlackStillQuality = 50;
inline constexpr std::string_view kImageJpeg = "image/jpeg";

// NV12 (luma plane, then rows of interleaved U,V pairs, one pair per 2 x 2 pixels, both
// with stride w) to packed RGB with full-range BT.601 factors. Empty when w or h is 0 or
// the buffer is shorter than they need.
std::vector<std::uint8_t> nv12_to_rgb(std::span<const std::uint8_t> nv12, std::uint32_t w, std::uint32_t h);

// A baseline JPEG of packed RGB: standard tables scaled for `quality`, no chroma
// subsampling, standard Huffman tables. None when the encoder refuses.
std::optional<std::string> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h,
                                       int quality);

// The all-black 160 x 90 still, made once.
const std::string& black_preview_jpeg();

// The JPEG for what the slot holds now (the black still for an empty or missing slot, or
// a picture that cannot be converted or encoded).
std::string preview_still(const engine::PreviewSlot* slot);

rt::Task<http::Response> api_preview_frame(const ApiState& api, const http::Request& req, const Captures& values);

}  // namespace vorn::remote
