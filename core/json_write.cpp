#include "core/json_write.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/process.h"

namespace vorn::json {

// ---------------------------------------------------------------------------------------
// Numbers and strings

namespace {

// Lays out the shortest round-trip digits the way a reader of our files expects: plain
// decimals in a middle range ("12.5", "100.0", "0.001"), an exponent outside it ("1e-7",
// "1.5e20"). `max_plain` is how many integer digits still print plainly (16 for f64, 13
// for f32: beyond that the digits would pretend to a precision the type does not have).
// Room that format_float may use: the longest f64 text is 24 bytes.
constexpr std::size_t kFloatRoom = 32;

template <class F>
char* format_float(char* o, F v, int max_plain) {
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (std::signbit(v)) {
    *o++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  // The shortest digits that read back as v (Dragonbox, as fmt uses it for "{}"): several
  // times faster than std::to_chars, which matters for long peak lists.
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  char digits[24];
  const int length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, dec.significand).ptr - digits);
  const int k = dec.exponent;  // v = digits x 10^k
  const int kk = length + k;   // position of the decimal point after the first digit
  char* const start = o;
  auto copy = [&](const char* from, int n) {
    std::memcpy(o, from, static_cast<std::size_t>(n));
    o += n;
  };
  if (k >= 0 && kk <= max_plain) {
    copy(digits, length);
    std::memset(o, '0', static_cast<std::size_t>(k));
    o += k;
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= max_plain) {
    copy(digits, kk);
    *o++ = '.';
    copy(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-kk));
    o += -kk;
    copy(digits, length);
  } else {
    *o++ = digits[0];
    if (length > 1) {
      *o++ = '.';
      copy(digits + 1, length - 1);
    }
    *o++ = 'e';
    o = std::to_chars(o, start + kFloatRoom, kk - 1).ptr;
  }
  return o;
}

template <class F>
void append_float(std::string& out, F v, int max_plain) {
  char text[kFloatRoom];
  out.append(text, format_float(text, v, max_plain));
}

constexpr int kF64Plain = 16;
constexpr int kF32Plain = 13;

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t j) { return (b(j) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;   // above U+10FFFF
    return 4;
  }
  return 0;
}

// Escapes a valid UTF-8 text; false (with `out` partly written) at the first byte that is
// not UTF-8.
bool append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  return true;
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, kF64Plain); }
void append_f32(std::string& out, float v) { append_float(out, v, kF32Plain); }

void append_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += '"';
  if (!append_escaped(out, s)) {
    out.resize(start + 1);
    append_escaped(out, utf8_lossy(s));
  }
  out += '"';
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;  // the top-level value
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::pretty) newline_indent();
}

void Writer::key(std::string_view k) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::pretty) newline_indent();
  append_string(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && style_ == Style::pretty) newline_indent();
  out_ += bracket;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
}

namespace {
// Long number lists (waveform peaks) are laid out a chunk at a time on the stack and
// appended in one piece, without a call and a capacity check per character.
template <class F>
void write_number_list(std::string& out, std::span<const F> values, int max_plain) {
  constexpr std::size_t kChunk = 256;
  char buf[kChunk * (kFloatRoom + 1)];
  out += '[';
  for (std::size_t begin = 0; begin < values.size(); begin += kChunk) {
    const std::size_t end = std::min(values.size(), begin + kChunk);
    char* o = buf;
    for (std::size_t i = begin; i < end; ++i) {
      if (i) *o++ = ',';
      o = format_float(o, values[i], max_plain);
    }
    out.append(buf, o);
  }
  out += ']';
}
}  // namespace

template <class F>
void Writer::float_list(std::span<const F> values) {
  constexpr int max_plain = sizeof(F) == 8 ? kF64Plain : kF32Plain;
  if (style_ == Style::pretty) {
    begin_array();
    for (F v : values) {
      before_value();
      append_float(out_, v, max_plain);
    }
    end_array();
    return;
  }
  before_value();
  write_number_list(out_, values, max_plain);
}

void Writer::f64_list(std::span<const double> values) { float_list(values); }
void Writer::f32_list(std::span<const float> values) { float_list(values); }

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

namespace {
template <class J>
void write_nlohmann(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_nlohmann(w, it.value());
      }
      w.end_object();
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_nlohmann(w, e);
      w.end_array();
      break;
    case nlohmann::json::value_t::string: w.string(v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); break;
    case nlohmann::json::value_t::number_integer: w.integer(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: w.uinteger(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: w.f64(v.template get<double>()); break;
    default: w.null(); break;  // null, binary, discarded
  }
}
}  // namespace

void Writer::value(const nlohmann::json& v) { write_nlohmann(*this, v); }
void Writer::value(const nlohmann::ordered_json& v) { write_nlohmann(*this, v); }
}  // namespace vorn::json
