#pragma once
// The program's one JSON writer.
//
// Everything the program emits goes through `json::Writer`:
//   std::string out;
//   json::Writer w(out, json::Style::pretty);
//   w.begin_object(); w.field("name", item.name); w.field("size", 3.0); w.end_object();
// Keys come out in the order they are written (record order). Writing an nlohmann::json
// value (`w.value(j)`) gives sorted keys, since nlohmann::json keeps its keys in a map;
// nlohmann::ordered_json keeps insertion order. Compact text has no whitespace at all;
// pretty text has two-space indentation, ": " after keys, and "{}" / "[]" for empty
// containers. f64 and f32 values are written in their shortest round-trip form, always
// with a fraction or an exponent ("3.0", "0.1", "1e-7"); NaN and infinities as null.
// Strings escape only '"', '\\' and control characters; bytes that are not UTF-8 are
// replaced by U+FFFD so that nothing we write can fail to read back.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::json {

// ---------------------------------------------------------------------------------------
// Writer

enum class Style { compact, pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Inside an object: the next member's key; its value follows with one of the calls below.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  // A whole list of numbers (the fast path for long ones such as waveform peaks).
  void f64_list(std::span<const double> values);
  void f32_list(std::span<const float> values);
  // An nlohmann value, objects in their container's key order.
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  // key(k) followed by write_value(*this, v).
  template <class T>
  void field(std::string_view k, const T& v);

  std::string& out() { return out_; }
  Style style() const { return style_; }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();
  template <class F>
  void float_list(std::span<const F> values);

  std::string& out_;
  Style style_;
  std::vector<bool> has_items_;  // one entry per open container
  bool after_key_ = false;
};

// The number and string encodings on their own.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_string(std::string& out, std::string_view s);  // quoted and escaped

// write_value: the JSON form of a value. Records add their own overloads beside them.
inline void write_value(Writer& w, std::string_view s) { w.string(s); }
inline void write_value(Writer& w, const std::string& s) { w.string(s); }
template <std::same_as<bool> B>
void write_value(Writer& w, B b) {
  w.boolean(b);
}
template <std::integral I>
  requires(!std::same_as<I, bool>)
void write_value(Writer& w, I v) {
  if constexpr (std::is_signed_v<I>) {
    w.integer(v);
  } else {
    w.uinteger(v);
  }
}
inline void write_value(Writer& w, double v) { w.f64(v); }
inline void write_value(Writer& w, float v) { w.f32(v); }
inline void write_value(Writer& w, const std::vector<float>& v) { w.f32_list(v); }
inline void write_value(Writer& w, const std::vector<double>& v) { w.f64_list(v); }
template <class T>
void write_value(Writer& w, const std::optional<T>& v);
template <class T>
void write_value(Writer& w, const std::vector<T>& v);

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_value(w, e);
  w.end_array();
}

template <class T>
void Writer::field(std::string_view k, const T& v) {
  key(k);
  write_value(*this, v);
}

// The text of a value (a 128-byte buffer to begin with).
template <class T>
std::string to_json(const T& v, Style style = Style::compact) {
  std::string out;
  out.reserve(128);
  Writer w(out, style);
  write_value(w, v);
  return out;
}
}  // namespace vorn::json
