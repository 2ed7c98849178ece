#pragma once
// An HTTP request and response as the remote-control routes see them: plain values, no
// socket, no HTTP library. The server turns the wire form into these and back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::remote::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

struct Header {
  std::string name;
  std::string value;
};

// Equal once the letters A to Z are folded to a to z; no other byte is folded.
bool iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs around it.
std::string_view trim_ows(std::string_view s);

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string target;  // as sent: path and query
  std::vector<Header> headers;

  // The first value of a header, its name compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;

  // A status with nothing else: no body, no Content-Type.
  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body);
  static Response json(std::string body);
};

}  // namespace vorn::remote::http
