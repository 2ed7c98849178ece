#pragma once
// A small blocking WebSocket client for the event-feed tests: the opening handshake over
// our HTTP test connection, masked frames out, frames in, and a look at how the server
// ended the connection.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "http_client.h"

namespace vorn::testing {

inline constexpr std::string_view kSampleWsKey = "dGhlIHNhbXBsZSBub25jZQ==";

enum WsOpcode : int { kWsText = 1, kWsClose = 8, kWsPing = 9, kWsPong = 10 };

struct WsFrame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
};

class WsClient {
 public:
  explicit WsClient(std::uint16_t port, int rcvbuf = 0) : conn_(port, "127.0.0.1", rcvbuf) {}

  // The opening request; its answer (101 when taken). `extra` are whole header lines.
  std::optional<HttpReply> open(const std::string& extra = "", const std::string& target = "/ws") {
    const std::string lines = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: " + std::string(kSampleWsKey) + "\r\n" + extra;
    auto reply = conn_.request("GET", target, lines);
    buf_ = conn_.take_buffered();
    return reply;
  }

  bool send_frame(int opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    std::uint8_t mask[4];
    for (auto& m : mask) m = static_cast<std::uint8_t>(rng_());
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return conn_.send_raw(f);
  }

  // The next frame, or none when nothing came in time or the connection ended.
  std::optional<WsFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!need(2, deadline)) return std::nullopt;
    WsFrame fr;
    const auto b0 = static_cast<std::uint8_t>(buf_[0]), b1 = static_cast<std::uint8_t>(buf_[1]);
    fr.fin = (b0 & 0x80) != 0;
    fr.opcode = b0 & 0x0f;
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126 || len == 127) {
      const std::size_t ext = len == 126 ? 2 : 8;
      if (!need(2 + ext, deadline)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf_[2 + i]);
      head += ext;
    }
    if (b1 & 0x80) return std::nullopt;  // a server never masks
    if (!need(head + len, deadline)) return std::nullopt;
    fr.payload = buf_.substr(head, len);
    buf_.erase(0, head + len);
    return fr;
  }

  // A whole text message (continuation frames joined); none on anything else.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto fr = read_frame(timeout);
    if (!fr || fr->opcode != kWsText) return std::nullopt;
    std::string text = fr->payload;
    while (!fr->fin) {
      fr = read_frame(timeout);
      if (!fr || fr->opcode != 0) return std::nullopt;
      text += fr->payload;
    }
    return text;
  }

  // Reads until the server ends the connection (end of stream or reset) within the time;
  // true when it did. `bytes_seen` counts what arrived meanwhile.
  bool ends_within(std::chrono::milliseconds timeout, std::size_t* bytes_seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = buf_.size();
    buf_.clear();
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{conn_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[16384];
      const ssize_t n = ::recv(conn_.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (bytes_seen) *bytes_seen = seen;
        return true;
      }
      seen += static_cast<std::size_t>(n);
    }
    if (bytes_seen) *bytes_seen = seen;
    return false;
  }

  // Whether at least `n` bytes of frames have come in (they stay to be read).
  bool arrived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return need(n, std::chrono::steady_clock::now() + timeout);
  }

  bool ok() const { return conn_.ok(); }
  int fd() const { return conn_.fd(); }

 private:
  bool need(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (buf_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{conn_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::recv(conn_.fd(), chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  HttpConnection conn_;
  std::string buf_;
  std::minstd_rand rng_{12345};
};

}  // namespace vorn::testing
