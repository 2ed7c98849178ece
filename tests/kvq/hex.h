/*
 * Turns hex text into bytes and back, so that packet tests can compare and print readable tables.
 */
#pragma once
// Hex helpers for golden byte tables.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kvqtest {

// "4B 56 51" (spaces and line breaks ignored) -> bytes.
inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  // High digit waiting for its partner, or -1 between bytes.
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  // An odd last digit is still in hi and is dropped: "4B 5" gives one byte, 4B.
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

template <class C>
std::vector<uint8_t> bytes(const C& c) {
  return std::vector<uint8_t>(c.begin(), c.end());
}

}  // namespace kvqtest
