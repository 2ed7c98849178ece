/*
 * Decodes UTF-8 one code point at a time to trim and split text at Unicode white space, and masks
 * a URL's secrets wherever a text quotes them. The trimmed and split results are views into the
 * caller's text, which must outlive them. Masking cuts the secrets out of the URL, then replaces
 * them in the text one after the other.
 */
#include "core/text.h"

#include <algorithm>

#include "core/process.h"

namespace vorn {

namespace {

// The code point starting at s[i] of valid UTF-8, and its length in bytes.
char32_t code_point_at(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return *len = 1, c;
  // The length comes from the lead byte alone, so callers need valid UTF-8 for i + len to stay
  // within the text.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte: C2 A0 has n = 2, so C2 & 1F = 2, and (2 << 6) | 20
  // gives A0, the no-break space.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

}  // namespace

// Valid text is what the lossy conversion leaves unchanged.
bool is_valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    if (!is_unicode_space(code_point_at(s, 0, &len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Back to the first byte of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    if (!is_unicode_space(code_point_at(s, start, &len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t piece_start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const bool space = is_unicode_space(code_point_at(s, i, &len));
    if (space && piece_start != std::string_view::npos) {
      pieces.push_back(s.substr(piece_start, i - piece_start));
      piece_start = std::string_view::npos;
    } else if (!space && piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += len;
  }
  // A piece still open at the end has no space after it to close it: " a  b" yields "a" in the
  // loop and "b" here.
  if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
  return pieces;
}

namespace {

constexpr std::string_view kMasked = "***";

// The parts of a URL that are masked, each with the delimiter that leads or ends it, so
// that their occurrences in a text are found in the form the URL gives them: "user:pw@"
// and "?query". Empty when the URL has none.
struct UrlSecrets {
  std::string_view userinfo;
  std::string_view query;
};

UrlSecrets secrets_of(std::string_view url) {
  UrlSecrets out;
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last "@" ends the user-info, so a password that itself holds an "@" is covered whole.
  const auto at = url.substr(start, end - start).rfind('@');
  if (at != std::string_view::npos && at > 0) out.userinfo = url.substr(start, at + 1);
  const auto q = url.find('?', start);
  if (q != std::string_view::npos) {
    const auto hash = url.find('#', q);
    const auto query = url.substr(q, (hash == std::string_view::npos ? url.size() : hash) - q);
    if (query.size() > 1) out.query = query;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  // An empty pattern matches everywhere without advancing, so the loop below would never end; it
  // also stands for a part the URL lacks.
  if (what.empty()) return std::string(text);
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto found = text.find(what, pos);
    if (found == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, found - pos));
    out.append(with);
    pos = found + what.size();
  }
}

}  // namespace

std::string mask_url_in(std::string_view text, std::string_view url) {
  const UrlSecrets secrets = secrets_of(url);
  // The "@" and "?" are part of the match, so they are put back around the mask.
  std::string out = replace_all(text, secrets.userinfo, std::string(kMasked) + "@");
  return replace_all(out, secrets.query, std::string("?") + std::string(kMasked));
}

std::string mask_url(std::string_view url) { return mask_url_in(url, url); }

}  // namespace vorn
