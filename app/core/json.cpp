/*
 * Writes JSON text through Writer and reads it through a stack of sinks. On the reading side,
 * decode_text drives nlohmann's SAX parser by way of SaxBridge, while decode_value walks a tree
 * that is already parsed; both turn what they meet into Events for Decoder::deliver. The decoder
 * hands an event to the sink on top of its stack, and a sink for a record pushes a further sink
 * for a member. Sinks write straight into their targets, so a failed decode can leave a target
 * partly filled. The first error is kept and ends the reading.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/process.h"
#include "core/text.h"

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

// Writes at `o` without a terminating zero and returns the position after the last character. The
// caller must provide kFloatRoom bytes, since nothing here checks the space.
template <class F>
char* format_float(char* o, F v, int max_plain) {
  // JSON has no spelling for infinity or NaN, so both become null.
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  // signbit also catches negative zero, which a test for v < 0 would miss; it comes out as "-0.0".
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
  // Whole numbers: 100 has the digits "1" with k = 2, so kk = 3, and the result is "1", two zeros
  // and ".0". For f64, 1e15 has kk = 16 and still prints plainly, while 1e16 has kk = 17 and falls
  // through to the exponent form.
  if (k >= 0 && kk <= max_plain) {
    copy(digits, length);
    std::memset(o, '0', static_cast<std::size_t>(k));
    o += k;
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= max_plain) {
    // The point falls inside the digits: 12.5 has the digits "125" with k = -1, so kk = 2 puts two
    // of them before the point.
    copy(digits, kk);
    *o++ = '.';
    copy(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // Small fractions: 0.001 has the digit "1" with k = -3, so kk = -2 asks for two zeros after
    // the point. The smallest power of ten still written this way is 0.00001, where kk = -4;
    // 0.000001 becomes "1e-6".
    std::memset(o, '0', static_cast<std::size_t>(-kk));
    o += -kk;
    copy(digits, length);
  } else {
    *o++ = digits[0];
    // A single digit gets no point, giving "1e-7" and not "1.e-7".
    if (length > 1) {
      *o++ = '.';
      copy(digits + 1, length - 1);
    }
    *o++ = 'e';
    // With one digit before the point, the exponent is one less than kk: 1.5e20 has the digits
    // "15" and k = 19, so kk = 21 and 20 is written. to_chars adds a minus sign where needed but
    // no plus sign.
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
  // Meant for bytes from 0x80 up: an ASCII byte also yields 0, so the caller has to deal with
  // those first.
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t j) { return (b(j) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, so the range starts at 0xC2. The
  // length test comes before the continuation test, which keeps the latter from reading past the
  // end: C3 A9 gives 2, a lone C3 at the end gives 0.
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
  // Bytes that need no escape are copied in runs and not one by one. For a"b the quote at index 1
  // flushes "a", the escape is added, run moves to 2, and the final append brings "b".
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

// Tries the text as it is and falls back only when it turns out not to be UTF-8, so valid text
// needs no separate check beforehand.
void append_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += '"';
  if (!append_escaped(out, s)) {
    // Drops the partly escaped text but keeps the opening quote and whatever was in `out` before,
    // then starts over with the converted text.
    out.resize(start + 1);
    append_escaped(out, utf8_lossy(s));
  }
  out += '"';
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_ += '\n';
  // has_items_ holds one entry per open container, so its size is the nesting depth, at two spaces
  // a level.
  out_.append(2 * has_items_.size(), ' ');
}

// Must run once before a value is written, because it places the comma and the line break. A value
// that follows a key gets neither, since key() has already written both for the pair.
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

// Needs an open object, as it reads the top of has_items_ without checking for an empty stack. It
// leaves after_key_ set, so the next value follows the colon directly.
void Writer::key(std::string_view k) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::pretty) newline_indent();
  append_string(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char bracket) {
  // The container is itself a value in its parent, so the parent's comma has to be settled before
  // a new level is pushed.
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back();
  // The level is popped before the line break, which puts the closing bracket at the parent's
  // indent. An empty container skips the break and stays "{}" or "[]" in pretty style too.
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
  // The longest 64-bit integer text, with its sign, is 20 characters, so to_chars cannot run out
  // of room here.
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
  // Sized for the worst case of a comma and kFloatRoom characters per number: 256 x 33 = 8448
  // bytes. Raising kChunk raises the stack use with it.
  char buf[kChunk * (kFloatRoom + 1)];
  out += '[';
  for (std::size_t begin = 0; begin < values.size(); begin += kChunk) {
    const std::size_t end = std::min(values.size(), begin + kChunk);
    char* o = buf;
    for (std::size_t i = begin; i < end; ++i) {
      // The test is on the index in the whole list, not in the chunk, so value 256, the first of
      // the second chunk, still gets its comma.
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
  // Pretty style puts each number on its own line through before_value; compact style takes the
  // chunked path, where before_value runs once for the list as a whole.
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
// A template so that both nlohmann types share it. Members come out in the container's own order:
// sorted by key for json, in insertion order for ordered_json.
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

// ---------------------------------------------------------------------------------------
// Decoder

std::string describe(const Event& e) {
  // These texts end up in error messages, for example: invalid type: string "yes", expected a
  // boolean. Floats and strings go through the same functions as written files, so a control
  // character in a string shows up escaped.
  switch (e.kind) {
    case EventKind::null: return "null";
    case EventKind::boolean: return e.b ? "boolean `true`" : "boolean `false`";
    case EventKind::integer: return fmt::format("integer `{}`", e.i);
    case EventKind::uinteger: return fmt::format("integer `{}`", e.u);
    case EventKind::floating: {
      std::string text = "floating point `";
      append_f64(text, e.d);
      return text + "`";
    }
    case EventKind::string: {
      std::string text = "string ";
      append_string(text, e.s);
      return text;
    }
    case EventKind::begin_object: return "map";
    case EventKind::begin_array: return "sequence";
    case EventKind::key: return "map key";
    case EventKind::end_object: return "end of map";
    case EventKind::end_array: return "end of sequence";
  }
  return "value";
}

Step Decoder::fail(std::string message) {
  // The first error wins, because later ones tend to follow from it. The location is added at
  // once, while the reader still stands at the offending place; without a locator, as in
  // decode_value, the message carries none. Returning Step::fail lets a sink report and leave in
  // one statement.
  if (!error_) {
    if (locate_) message += locate_(locate_ctx_);
    error_ = std::move(message);
  }
  return Step::fail;
}

Step Decoder::invalid_type(const Event& e, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(e), expected));
}

Step Decoder::invalid_value(const Event& e, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe(e), expected));
}

// Passes one event to the sink on top of the stack and then settles the consequences. False tells
// the reader to stop.
bool Decoder::deliver(const Event& e) {
  if (error_) return false;
  if (e.kind == EventKind::begin_object || e.kind == EventKind::begin_array) {
    // Counts open containers, including those inside skipped values. Since walk descends only
    // after a successful delivery, this limit bounds its recursion as well.
    if (++depth_ > kMaxDepth) {
      fail("recursion limit exceeded");
      return false;
    }
  } else if (e.kind == EventKind::end_object || e.kind == EventKind::end_array) {
    --depth_;
  }
  // The stack is empty once the root value has ended, so a further event means that more input
  // follows it.
  if (stack_.empty()) {
    fail("trailing characters");
    return false;
  }
  // Step::forward means that the sink has pushed a child and the same event belongs to that child.
  // It is repeated until a sink consumes the event, so a sink that answers forward must have
  // changed the stack.
  Step step = stack_.back()->on(e, *this);
  while (step == Step::forward) step = stack_.back()->on(e, *this);
  // A finished sink is removed and its parent told, and the parent may be finished by that in
  // turn, so the loop climbs until one wants more. Emptying the stack marks the whole value as
  // complete.
  while (step == Step::done) {
    stack_.pop_back();
    if (stack_.empty()) {
      complete_ = true;
      return true;
    }
    step = stack_.back()->child_done(*this);
  }
  if (step == Step::fail) {
    // Covers a sink that returned fail without giving a message, so that a failure always leaves
    // an error behind.
    if (!error_) fail("invalid input");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Reading text through nlohmann's SAX parser

namespace {

Event ev(EventKind kind, std::string_view text = {}) {
  Event e{kind, false, 0, 0, 0.0, text};
  return e;
}
Event ev_bool(bool b) {
  Event e = ev(EventKind::boolean);
  e.b = b;
  return e;
}
// Non-negative integers always arrive as uinteger, whichever way they were stored.
Event ev_int(std::int64_t i) {
  Event e = ev(i < 0 ? EventKind::integer : EventKind::uinteger);
  e.i = i;
  e.u = static_cast<std::uint64_t>(i);
  return e;
}
Event ev_uint(std::uint64_t u) {
  Event e = ev(EventKind::uinteger);
  e.u = u;
  return e;
}
Event ev_float(double d) {
  Event e = ev(EventKind::floating);
  e.d = d;
  return e;
}


// Tells the handler how far the lexer has read, so errors can say where they are.
struct ReadCursor {
  // The parser works on copies of the iterator, so the position is kept here and reached by
  // pointer from CountingIterator.
  const char* begin = nullptr;
  const char* pos = nullptr;
  bool at_end = false;  // the lexer has asked past the last byte
};

class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, ReadCursor* c) : p_(p), c_(c) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    c_->pos = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    const bool same = a.p_ == b.p_;
    // The end iterator carries no cursor; the reading one, on the left of the comparison, is the
    // one that notes having reached the end.
    if (same && a.c_) a.c_->at_end = true;
    return same;
  }

 private:
  const char* p_ = nullptr;
  ReadCursor* c_ = nullptr;
};

// Implements the callbacks nlohmann's parser expects and turns them into events; returning false
// from one stops the parser. number_ and after_key_ describe the most recent event, and open_
// mirrors the nesting, all of it for wording and placing errors.
class SaxBridge {
 public:
  SaxBridge(std::string_view text, Decoder& d) : text_(text), d_(d) {
    cursor_.begin = cursor_.pos = text.data();
    // The decoder keeps a pointer to this object, so the bridge must stay where it is and live as
    // long as parsing can fail.
    d_.set_locator(&SaxBridge::locate, this);
  }

  ReadCursor* cursor() { return &cursor_; }
  bool failed() const { return d_.failed(); }

  bool null() { return send(ev(EventKind::null)); }
  bool boolean(bool b) { return send(ev_bool(b)); }
  bool number_integer(std::int64_t v) {
    // Set before sending, because an error raised inside send is located with it; send clears it
    // afterwards.
    number_ = true;
    return send(ev_int(v));
  }
  bool number_unsigned(std::uint64_t v) {
    number_ = true;
    return send(ev_uint(v));
  }
  bool number_float(double v, const std::string&) {
    number_ = true;
    return send(ev_float(v));
  }
  bool string(std::string& s) { return send(ev(EventKind::string, s)); }
  bool binary(nlohmann::json::binary_t&) {
    d_.fail("invalid type: bytes");
    return false;
  }
  bool start_object(std::size_t) {
    open_.push_back(false);
    return send(ev(EventKind::begin_object));
  }
  bool key(std::string& k) {
    const bool ok = send(ev(EventKind::key, k));
    // Set after sending, since send clears the flag. It then stays up until the key's value
    // arrives.
    after_key_ = true;
    return ok;
  }
  bool end_object() {
    open_.pop_back();
    return send(ev(EventKind::end_object));
  }
  bool start_array(std::size_t) {
    open_.push_back(true);
    return send(ev(EventKind::begin_array));
  }
  bool end_array() {
    open_.pop_back();
    return send(ev(EventKind::end_array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    d_.fail(describe_parse_error(ex.what()));
    return false;
  }

 private:
  bool send(const Event& e) {
    const bool ok = d_.deliver(e);
    number_ = false;
    after_key_ = false;
    return ok;
  }

  // Turns nlohmann's parse errors into the texts our readers use.
  std::string describe_parse_error(std::string_view what) const {
    // The order of these tests matters, as one message can match several. Faults inside a token
    // come first, because their messages also name the construct being parsed. "while parsing
    // object" comes after the key and separator tests, since it is a prefix of both.
    const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    if (d_.complete()) return "trailing characters";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("4 hex digits") || has("after backslash")) return "invalid escape";
    if (has("surrogate")) return "lone leading surrogate in hex escape";
    if (has("number overflow")) return "number out of range";
    if (has("invalid number")) return "invalid number";
    if (has("unexpected end of input")) {
      // At the end of the input, {"a": lacks a value, [1 is an unfinished list and {"a":1 an
      // unfinished object.
      if (open_.empty() || after_key_) return "EOF while parsing a value";
      return open_.back() ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    // After a comma the parser wants another key, so {"a":1,} fails on the brace and is reported
    // as a trailing comma, while {1:2} gets the other text.
    if (has("while parsing object key")) return has("unexpected '}'") ? "trailing comma" : "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("unexpected ']'") && !open_.empty() && open_.back()) return "trailing comma";
    return "expected value";
  }

  // " at line L column C" for the last byte the reader took. After a number the lexer has
  // looked one byte further (unless the text ended), which does not count.
  static std::string locate(const void* self) {
    const auto* b = static_cast<const SaxBridge*>(self);
    std::size_t offset = static_cast<std::size_t>(b->cursor_.pos - b->cursor_.begin);
    // Take {"n":12} with a string wanted for n: the lexer has to read the brace to know that the
    // number is over, so the offset is 8. One is taken off, and the error is placed at column 7,
    // the last digit.
    if (b->number_ && !b->cursor_.at_end && offset > 0) --offset;
    std::string_view seen = b->text_.substr(0, offset);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == '\n') {
        ++line;
        // Columns count bytes since the last newline, so a two-byte character adds two, and a
        // newline that was just read gives column 0 of the next line.
        line_start = i + 1;
      }
    }
    return fmt::format(" at line {} column {}", line, offset - line_start);
  }

  std::string_view text_;
  Decoder& d_;
  ReadCursor cursor_;
  std::vector<bool> open_;  // true for an array
  bool number_ = false;
  bool after_key_ = false;
};

bool stop(Decoder& d, std::string message) {
  d.fail(std::move(message));
  return false;
}

// Sends the events that the text reader would send for the same value, so the sinks work unchanged
// with either source. False means that the decoder has already recorded an error.
bool walk(const nlohmann::json& v, Decoder& d) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      if (!d.deliver(ev(EventKind::begin_object))) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Strings in a tree can hold arbitrary bytes, whereas the text parser has already refused
        // malformed UTF-8, so the check is made here for keys and values.
        if (!is_valid_utf8(it.key())) return stop(d, "invalid unicode code point");
        if (!d.deliver(ev(EventKind::key, it.key())) || !walk(it.value(), d)) return false;
      }
      return d.deliver(ev(EventKind::end_object));
    case nlohmann::json::value_t::array:
      if (!d.deliver(ev(EventKind::begin_array))) return false;
      for (const auto& e : v) {
        if (!walk(e, d)) return false;
      }
      return d.deliver(ev(EventKind::end_array));
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!is_valid_utf8(s)) return stop(d, "invalid unicode code point");
      return d.deliver(ev(EventKind::string, s));
    }
    case nlohmann::json::value_t::boolean: return d.deliver(ev_bool(v.get<bool>()));
    case nlohmann::json::value_t::number_integer: {
      return d.deliver(ev_int(v.get<std::int64_t>()));
    }
    case nlohmann::json::value_t::number_unsigned:
      return d.deliver(ev_uint(v.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float: {
      const double x = v.get<double>();
      // A tree built in code can contain NaN or infinity, which JSON text cannot express.
      if (!std::isfinite(x)) return stop(d, "number out of range");
      return d.deliver(ev_float(x));
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return d.deliver(ev(EventKind::null));
    case nlohmann::json::value_t::binary: return stop(d, "invalid type: bytes");
  }
  return false;
}

}  // namespace

Status decode_text(std::string_view text, std::unique_ptr<Sink> root) {
  Decoder d;
  d.start(std::move(root));
  SaxBridge bridge(text, d);
  CountingIterator first(text.data(), bridge.cursor());
  // Built without a cursor, so comparing against it does not disturb the recorded position.
  CountingIterator last(text.data() + text.size(), nullptr);
  // The last argument makes the parser strict: it must find the end of the input after the value,
  // so leftover text is an error.
  const bool ok = nlohmann::json::sax_parse(first, last, &bridge, nlohmann::json::input_format_t::json, true);
  // The decoder's error is looked at before the parser's result, because it has the more precise
  // message and its location.
  if (d.failed()) return Error(d.error());
  if (!ok || !d.complete()) return Error("EOF while parsing a value");
  return {};
}

Status decode_value(const nlohmann::json& value, std::unique_ptr<Sink> root) {
  Decoder d;
  d.start(std::move(root));
  // The result can be ignored, since a refusal is recorded in the decoder and checked next.
  walk(value, d);
  if (d.failed()) return Error(d.error());
  if (!d.complete()) return Error("EOF while parsing a value");
  return {};
}

// ---------------------------------------------------------------------------------------
// Builtin sinks

namespace {

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& t) : t_(t) {}
  Step on(const Event& e, Decoder& d) override {
    if (e.kind != EventKind::string) return d.invalid_type(e, "a string");
    t_.assign(e.s);
    return Step::done;
  }

 private:
  std::string& t_;
};

class BoolSink final : public Sink {
 public:
  explicit BoolSink(bool& t) : t_(t) {}
  Step on(const Event& e, Decoder& d) override {
    if (e.kind != EventKind::boolean) return d.invalid_type(e, "a boolean");
    t_ = e.b;
    return Step::done;
  }

 private:
  bool& t_;
};

template <class F>
class FloatSink final : public Sink {
 public:
  explicit FloatSink(F& t) : t_(t) {}
  Step on(const Event& e, Decoder& d) override {
    switch (e.kind) {
      case EventKind::floating: t_ = static_cast<F>(e.d); return Step::done;
      // Integers are accepted where a float is wanted, so 3 reads as 3.0. Values with more digits
      // than the type holds are rounded: 9007199254740993 becomes 9007199254740992 as a double.
      case EventKind::uinteger: t_ = static_cast<F>(e.u); return Step::done;
      case EventKind::integer: t_ = static_cast<F>(e.i); return Step::done;
      default: return d.invalid_type(e, sizeof(F) == 8 ? "f64" : "f32");
    }
  }

 private:
  F& t_;
};

// Accepts a variant either as a plain string, "name", or as an object with a single null member,
// {"name": null}. stage_ tracks how far the object form has come. The enum type stays hidden
// behind `assign`, which receives the index of the name, so the order of the names must agree with
// what that function expects.
class EnumSink final : public Sink {
 public:
  EnumSink(std::string_view type, std::span<const std::string_view> names, void (*assign)(void*, std::size_t),
           void* target)
      : type_(type), names_(names), assign_(assign), target_(target) {}

  Step on(const Event& e, Decoder& d) override {
    switch (stage_) {
      case Stage::start:
        if (e.kind == EventKind::string) return pick(e.s, d) ? Step::done : Step::fail;
        if (e.kind == EventKind::begin_object) {
          stage_ = Stage::want_key;
          return Step::more;
        }
        return d.invalid_type(e, fmt::format("enum {}", type_));
      case Stage::want_key:
        if (e.kind == EventKind::end_object) return d.fail("invalid length 0, expected map with a single key");
        // Inside an object the next event is a key or the end, and the end was handled above, so
        // e.s is the key. The target is assigned here, before the rest of the object has been
        // checked.
        if (!pick(e.s, d)) return Step::fail;
        stage_ = Stage::want_unit;
        return Step::more;
      case Stage::want_unit:
        if (e.kind != EventKind::null) return d.invalid_type(e, "unit variant");
        stage_ = Stage::want_end;
        return Step::more;
      case Stage::want_end:
        // What else can come here is a second key, hence the length of 2.
        if (e.kind != EventKind::end_object) return d.fail("invalid length 2, expected map with a single key");
        return Step::done;
    }
    return Step::fail;
  }

 private:
  enum class Stage { start, want_key, want_unit, want_end };

  bool pick(std::string_view name, Decoder& d) {
    if (auto i = name_index(names_, name)) {
      assign_(target_, *i);
      return true;
    }
    std::string expected;
    if (names_.size() == 1) {
      expected = fmt::format("`{}`", names_[0]);
    } else if (names_.size() == 2) {
      expected = fmt::format("`{}` or `{}`", names_[0], names_[1]);
    } else {
      expected = "one of ";
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", names_[i]);
      }
    }
    d.fail(fmt::format("unknown variant `{}`, expected {}", name, expected));
    return false;
  }

  std::string_view type_;
  std::span<const std::string_view> names_;
  void (*assign_)(void*, std::size_t);
  void* target_;
  Stage stage_ = Stage::start;
};

// Reads any value and throws it away (an unknown key's value).
class SkipSink final : public Sink {
 public:
  Step on(const Event& e, Decoder&) override {
    // For {"a":[1]} the count goes 1, 2, then back to 1 and 0, and the sink is done at the last
    // brace. A plain value leaves it at 0 and finishes at once.
    if (e.kind == EventKind::begin_object || e.kind == EventKind::begin_array) {
      ++open_;
    } else if (e.kind == EventKind::end_object || e.kind == EventKind::end_array) {
      --open_;
    } else if (e.kind == EventKind::key) {
      return Step::more;
    }
    return open_ == 0 ? Step::done : Step::more;
  }

 private:
  std::size_t open_ = 0;
};

// Fills a struct through its shape, either from an object by key or from an array by position. The
// form is fixed by the first event and does not change afterwards. Members are not read here; a
// sink for the field is pushed and takes the events of its value.
class RecordSink final : public Sink {
 public:
  RecordSink(const ShapeInfo& shape, void* target) : shape_(shape), target_(target), seen_(shape.size(), false) {}

  Step on(const Event& e, Decoder& d) override {
    switch (form_) {
      case Form::start:
        if (e.kind == EventKind::begin_object) {
          form_ = Form::object;
          return Step::more;
        }
        if (e.kind == EventKind::begin_array) {
          form_ = Form::array;
          return Step::more;
        }
        return d.invalid_type(e, fmt::format("struct {}", shape_.name()));
      case Form::object: return on_member(e, d);
      case Form::array: return on_element(e, d);
    }
    return Step::fail;
  }

 private:
  enum class Form { start, object, array };

  Step on_member(const Event& e, Decoder& d) {
    if (e.kind == EventKind::end_object) {
      // Absence can be judged only at the closing brace, because members may come in any order. Of
      // several missing fields, the first in shape order is reported.
      for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (!seen_[i] && shape_.need(i) == Need::required) {
          return d.fail(fmt::format("missing field `{}`", shape_.key(i)));
        }
      }
      return Step::done;
    }
    const auto index = shape_.index_of(e.s);
    if (!index) {
      // An unknown key is tolerated, but its value still has to be consumed, or its events would
      // be taken for members of this record.
      d.push(std::make_unique<SkipSink>());
      return Step::more;
    }
    if (seen_[*index]) return d.fail(fmt::format("duplicate field `{}`", shape_.key(*index)));
    // Marked when the key is seen, not when its value ends, so a repeated key is refused before it
    // can overwrite the field.
    seen_[*index] = true;
    d.push(shape_.field_sink(target_, *index));
    return Step::more;
  }

  Step on_element(const Event& e, Decoder& d) {
    if (e.kind == EventKind::end_array) {
      for (std::size_t i = next_; i < shape_.size(); ++i) {
        // Stricter than the object form: just the defaulted fields may be left off the end. With
        // three fields, the last one required, an array of two gives "invalid length 2, expected
        // struct ... with 3 elements".
        if (shape_.need(i) != Need::defaulted) {
          return d.fail(fmt::format("invalid length {}, expected struct {} with {} elements", next_, shape_.name(),
                                    shape_.size()));
        }
      }
      return Step::done;
    }
    if (next_ == shape_.size()) return d.fail("trailing characters");
    d.push(shape_.field_sink(target_, next_++));
    // The event in hand is already the start of the element, so the new sink must get it too.
    // on_member returns more instead, because there the event was the key and the value is still
    // to come.
    return Step::forward;
  }

  const ShapeInfo& shape_;
  void* target_;
  std::vector<bool> seen_;
  std::size_t next_ = 0;
  Form form_ = Form::start;
};

}  // namespace

// These sinks hold a reference to the target, which must outlive the decoding.
std::unique_ptr<Sink> sink_for(std::string& target) { return std::make_unique<StringSink>(target); }
std::unique_ptr<Sink> bool_sink(bool& target) { return std::make_unique<BoolSink>(target); }
std::unique_ptr<Sink> sink_for(double& target) { return std::make_unique<FloatSink<double>>(target); }
std::unique_ptr<Sink> sink_for(float& target) { return std::make_unique<FloatSink<float>>(target); }

std::unique_ptr<Sink> enum_sink(std::string_view type, std::span<const std::string_view> names,
                                void (*assign)(void*, std::size_t), void* target) {
  return std::make_unique<EnumSink>(type, names, assign, target);
}

// Gives the first match on exact bytes by a linear scan; nullopt is the sign for an unknown name.
std::optional<std::size_t> name_index(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> ShapeInfo::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < size(); ++i) {
    // The parameter hides the method of the same name, so this-> is needed to reach the latter.
    if (this->key(i) == key) return i;
  }
  return std::nullopt;
}

std::unique_ptr<Sink> record_sink(const ShapeInfo& shape, void* target) {
  // The shape is held by reference, not copied, so it has to live at least as long as the sink.
  return std::make_unique<RecordSink>(shape, target);
}

}  // namespace vorn::json
