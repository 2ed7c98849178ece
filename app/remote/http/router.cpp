/*
 * Splits a pattern once into parts, then walks a request path against them segment by segment.
 * Matching works on the encoded path and decoding comes after it, so an encoded slash cannot add a
 * segment: "/scene/a%2Fb" fits "/scene/{name}" and its capture decodes to "a/b". The raw captures
 * are views into the path, which must outlive them; the decoded ones are copies.
 */
#include "remote/http/router.h"

#include "core/text.h"

namespace vorn::remote::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next segment of `rest` (up to "/" or the end); `rest` moves past it and its slash.
std::string_view take_segment(std::string_view& rest, bool& had_slash) {
  const auto slash = rest.find('/');
  had_slash = slash != std::string_view::npos;
  std::string_view seg = rest.substr(0, slash);
  rest = had_slash ? rest.substr(slash + 1) : std::string_view();
  return seg;
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
  // Drops the leading slash without looking at it; an empty pattern would make substr throw.
  std::string_view rest = pattern.substr(1);
  bool more = true;
  while (more) {
    std::string_view seg = take_segment(rest, more);
    // Must be tested before the plain "{" form, which "{*path}" would also satisfy. Parsing ends
    // here, so a rest part is the last one.
    if (seg.starts_with("{*") && seg.ends_with("}")) {
      parts_.push_back({Kind::rest, {}});
      break;
    }
    if (seg.starts_with("{") && seg.ends_with("}")) {
      parts_.push_back({Kind::segment, {}});
    } else {
      parts_.push_back({Kind::literal, std::string(seg)});
    }
  }
}

// A false result can leave earlier captures in `raw`; the next call clears them.
bool PathPattern::match(std::string_view path, std::vector<std::string_view>& raw) const {
  raw.clear();
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  bool more = true;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const Part& part = parts_[i];
    if (part.kind == Kind::rest) {
      if (!more || rest.empty()) return false;
      raw.push_back(rest);
      return true;
    }
    if (!more) return false;
    std::string_view seg = take_segment(rest, more);
    if (part.kind == Kind::literal) {
      if (seg != part.literal) return false;
    } else {
      if (seg.empty()) return false;
      raw.push_back(seg);
    }
  }
  // A slash left over means the path goes on: "/stop/" does not match "/stop".
  return !more;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits, so output is never decoded again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::vector<std::string>> decode_captures(const std::vector<std::string_view>& raw) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (auto r : raw) {
    std::string v = percent_decode(r);
    if (!is_valid_utf8(v)) return std::nullopt;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace vorn::remote::http
