#pragma once
// Path matching for the route table: patterns of literal segments, "{name}" (one
// non-empty segment) and a last "{*name}" (the non-empty rest of the path). Literal
// segments compare with the path as sent; captured values are percent-decoded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::remote::http {

class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);

  // On a match fills `raw` with the captured parts, still encoded, in pattern order.
  bool match(std::string_view path, std::vector<std::string_view>& raw) const;
  const std::string& text() const { return text_; }

 private:
  enum class Kind { literal, segment, rest };
  struct Part {
    Kind kind;
    std::string literal;
  };
  std::string text_;
  std::vector<Part> parts_;
};

// The path of a request target: everything before the first "?".
std::string_view path_of(std::string_view target);

// "%XX" with two hex digits becomes that byte; any other "%" stays as it is, and so does
// "+".
std::string percent_decode(std::string_view text);

// The decoded captures, or none when one of them is not valid UTF-8.
std::optional<std::vector<std::string>> decode_captures(const std::vector<std::string_view>& raw);

}  // namespace vorn::remote::http
