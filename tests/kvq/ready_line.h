/*
 * Reads the ports and stream id out of a sender's ready line, and returns nothing unless name,
 * size and format all match.
 */
#pragma once
// Checks "[KVQ] sender 'N' ready at WxH, data_port=D, ctrl_port=C, stream_id=0xXXXXXXXX".
#include <cstdio>
#include <optional>
#include <string>

namespace kvqtest {

struct ReadyLine {
  unsigned data_port = 0, ctrl_port = 0;
  std::string stream_id;  // the 8 hex digits
};

inline std::optional<ReadyLine> parse_ready_line(const std::string& line, const std::string& name, unsigned w, unsigned h) {
  const std::string head = "[KVQ] sender '" + name + "' ready at " + std::to_string(w) + "x" + std::to_string(h) + ", ";
  auto at = line.find(head);
  if (at == std::string::npos) return std::nullopt;
  ReadyLine r;
  char hex[16] = {};
  int used = 0;
  std::string rest = line.substr(at + head.size());
  // At most 15 digits fit beside the terminator. %n does not add to the count of 3.
  if (std::sscanf(rest.c_str(), "data_port=%u, ctrl_port=%u, stream_id=0x%15[0-9a-f]%n", &r.data_port, &r.ctrl_port, hex,
                  &used) != 3)
    return std::nullopt;
  r.stream_id = hex;
  // used must reach the end, so trailing text fails, as do upper-case digits.
  if (r.stream_id.size() != 8 || static_cast<size_t>(used) != rest.size()) return std::nullopt;
  return r;
}

}  // namespace kvqtest
