/*
 * Parses an absolute address and rebuilds it in one normal spelling. parse_url cleans the text,
 * reads the scheme, cuts off fragment and query, then takes credentials, port and host from the
 * authority before resolving the path. The scheme decides most branches: special ones accept "\"
 * as a separator and have their hosts decoded and checked for IPv4 forms. Output grows in order in
 * one string, and the helpers share no state. A part that cannot be accepted ends the parse with
 * nullopt, so no half-built Url is returned.
 */
#include "shell/url.h"

#include <cstdint>
#include <vector>

namespace vorn::shell {
namespace {

constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_special(std::string_view scheme) {
  for (auto s : kSpecial) {
    if (s == scheme) return true;
  }
  return false;
}

// -1 equals no parsed port, so a scheme without a default keeps whatever port was written.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first; other characters give meaningless values.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control and non-ASCII bytes are escaped in every set, so UTF-8 text is encoded byte by byte. '%'
// is in none of them, which keeps existing escapes from being encoded twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return query();
    case Set::SpecialQuery: return query() || c == '\'';
    case Set::Path: return path();
    case Set::Userinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view in, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    // The unsigned cast keeps bytes from 0x80 up from becoming negative indexes into kHex. An
    // apostrophe, 0x27, comes out as "%27" where the set includes it.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f; }

// Returns at least one part, even for empty input, so callers may use back() unchecked. Empty
// parts are kept: "a..b" gives "a", "" and "b". The views point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is therefore 8, while "08" fails because 8 is no octal digit. A lone "0" is too short
    // for this branch and reads as decimal.
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    if (v > 0xffffffffull) v = 0x100000000ull;  // too big either way; stop growing
  }
  return v;
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after dropping one
// trailing dot, so "example.1" is sent to parse_ipv4 and refused there rather than accepted as a
// name.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  auto last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    if (p.empty()) return std::nullopt;
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  // With n parts the last one has 5 - n bytes: two parts allow values below 2^24, four allow
  // values below 256. The clamped value from ipv4_number, 2^32, fails even the one-part limit.
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  uint64_t addr = nums.back();
  // Earlier parts take bytes from the top down: in "127.1", 127 << 24 is added to 1.
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// Returns the host as it will be serialized, or nullopt if it is refused. An empty host is refused
// only for special schemes, so callers that permit one there must handle it before calling.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    std::string out;
    for (char c : input) {
      if (!(c == '[' || c == ']' || c == ':' || c == '.' || is_hex(c))) return std::nullopt;
      out += lower(c);
    }
    return out;
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string out;
    encode_into(out, input, Set::C0);
    return out;
  }
  // Decoding comes before the character check so that an escaped delimiter is caught: "a%2Fb"
  // yields a '/' and is refused. A '%' left over from a malformed escape is refused too.
  std::string domain = percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    c = lower(c);
  }
  // There is no falling back to a name here: a failed IPv4 parse refuses the whole host.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // Two characters is the length of "..", six that of "%2e%2e"; longer segments need no copy.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path starting at a separator (or empty): dot segments resolved.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segs;
  if (input.empty()) return special ? "/" : "";
  input.remove_prefix(1);  // the leading separator
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < input.size() && !(input[end] == '/' || (special && input[end] == '\\'))) ++end;
    std::string_view seg = input.substr(start, end - start);
    bool last = end >= input.size();
    if (is_double_dot(seg)) {
      // ".." at the root has nothing to remove and is ignored, so a path cannot climb above "/".
      if (!segs.empty()) segs.pop_back();
      // A final dot segment leaves an empty one behind to keep the closing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segs.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, Set::Path);
      segs.push_back(std::move(enc));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged. Decoded output
    // is not scanned again: "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view in = text;

  // A scheme must begin with a letter, so relative addresses such as "/x" end here.
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  size_t colon = 0;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;

  Url url;
  for (char c : in.substr(0, colon)) url.scheme += lower(c);
  std::string_view rest = in.substr(colon + 1);
  const bool special = is_special(url.scheme);
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Split off the fragment and the query first: neither takes part in what comes before.
  std::optional<std::string_view> query, fragment;
  // The fragment goes first because it may contain '?': in "a#b?c" the fragment is "b?c" and there
  // is no query.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string out = url.scheme + ":";
  // Special schemes other than file take an authority even without slashes, so "http:example.com"
  // has a host. A file address needs two separators, and other schemes need a literal "//".
  const bool has_authority =
      special ? (url.scheme != "file" || (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])))
              : rest.substr(0, 2) == "//";
  if (has_authority) {
    if (special && url.scheme != "file") {
      while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);

    std::string userinfo;
    // The last '@' ends the credentials; earlier ones belong to them and are escaped, so
    // "a@b@host" gives "a%40b@host". In a file address '@' stays in the host text, where
    // parse_host refuses it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos && url.scheme != "file") {
      std::string_view creds = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t c = creds.find(':');
      encode_into(userinfo, creds.substr(0, c), Set::Userinfo);
      // An empty password loses its colon: "user:@host" becomes "user@host".
      if (c != std::string_view::npos && c + 1 < creds.size()) {
        userinfo += ':';
        encode_into(userinfo, creds.substr(c + 1), Set::Userinfo);
      }
      if (!userinfo.empty()) userinfo += '@';
    }

    std::string_view host_text = authority;
    std::string port;
    size_t port_colon = std::string_view::npos;
    // Colons inside brackets belong to the address, so only one directly after ']' starts a port.
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
        port_colon = close + 1;
      }
    } else {
      port_colon = authority.find(':');
    }
    if (port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      std::string_view digits = authority.substr(port_colon + 1);
      uint32_t value = 0;
      for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit also keeps `value` from overflowing on long input; leading
        // zeros are harmless.
        if (value > 65535) return std::nullopt;
      }
      // The number is rewritten from its value, so "0080" is dropped for http and "host:" leaves
      // no port.
      if (!digits.empty() && static_cast<int>(value) != default_port(url.scheme)) port = ":" + std::to_string(value);
      if (url.scheme == "file" && !digits.empty()) return std::nullopt;
    }

    if (url.scheme == "file") {
      std::string h;
      if (!host_text.empty()) {
        auto parsed = parse_host(host_text, true);
        if (!parsed) return std::nullopt;
        h = *parsed;
      }
      url.host = (h == "localhost") ? std::string() : h;
    } else if (host_text.empty()) {
      // Other schemes may have an empty host, which stays distinct from an absent one.
      if (special) return std::nullopt;
      url.host = std::string();
    } else {
      auto parsed = parse_host(host_text, special);
      if (!parsed) return std::nullopt;
      url.host = *parsed;
    }
    out += "//" + userinfo + *url.host + port;
    out += parse_path(rest, special);
  } else if (special) {
    // "file:/x" and "file:x": a file address with an empty host.
    url.host = std::string();
    out += "//";
    if (rest.empty() || !is_sep(rest.front())) {
      // Built by appending: a literal prefixed to a temporary makes g++ 12 at -O3 warn about
      // an overlapping copy that cannot happen.
      std::string rooted(1, '/');
      rooted += rest;
      out += parse_path(rooted, true);
    } else {
      out += parse_path(rest, true);
    }
  } else if (!rest.empty() && rest.front() == '/') {
    // A path that comes out starting with "//" would read back as a host: browsers write
    // "/." in front of it.
    std::string path = parse_path(rest, false);
    // For example, "a:/..//b" resolves to "//b" and is written "a:/.//b".
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') out += "/.";
    out += path;
  } else {
    encode_into(out, rest, Set::C0);  // an opaque path: "about:blank", "data:..."
  }

  if (query) {
    out += '?';
    // Special schemes also escape the apostrophe in a query.
    encode_into(out, *query, special ? Set::SpecialQuery : Set::Query);
  }
  if (fragment) {
    out += '#';
    encode_into(out, *fragment, Set::Fragment);
  }
  url.serialized = std::move(out);
  return url;
}

}  // namespace vorn::shell
