#pragma once
// The program's strict typed JSON reader.
//
// `json::from_json<T>(text)` and `json::from_value<T>(nlohmann_value)` read a T
// strictly, for every T that has a `sink_for(T&)`: the builtins below (text, bool, every
// integer width, f64, f32, std::optional, std::vector) and records, which declare a
// `json::Shape` (json_record.h) and an ADL `sink_for` / `write_value` pair next to them.
// Errors follow one style: "invalid type: string \"x\", expected u8", "invalid value:
// integer `256`, expected u8", "missing field `id`", "duplicate field `id`", "invalid
// length 2, expected struct Scene with 5 elements", "unknown variant `x`, expected one of
// `a`, `b`, `c`", "trailing characters". A text read appends " at line L column C"; a
// value read (command arguments, already parsed) has no position. Nothing partial is
// ever handed back. Nesting deeper than kMaxDepth fails with "recursion limit exceeded".
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace vorn::json {

// ---------------------------------------------------------------------------------------
// Reader machinery. Most code only calls from_json / from_value; the types below are for
// those who add a reader for a type of their own (json_record.h covers records).

inline constexpr std::size_t kMaxDepth = 128;

enum class EventKind : std::uint8_t {
  null,
  boolean,
  integer,   // a negative integer (or any from a built value), in i
  uinteger,  // a non-negative integer, in u
  floating,  // a number with a fraction or an exponent, in d
  string,
  begin_object,
  key,
  end_object,
  begin_array,
  end_array,
};

struct Event {
  EventKind kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;  // string and key
};

class Decoder;

// What a sink wants after an event.
enum class Step {
  more,     // send the next event here
  done,     // this value is complete
  forward,  // a child was pushed: give it this same event
  fail,     // Decoder::fail was called
};

// Reads one JSON value from its events.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Step on(const Event& e, Decoder& d) = 0;
  // The child this sink pushed has read its value.
  virtual Step child_done(Decoder&) { return Step::more; }
};

class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Descends: the following events go to `child` until its value is done.
  void push(std::unique_ptr<Sink> child) { stack_.push_back(std::move(child)); }
  // Ends the read with `message` (the position is appended).
  Step fail(std::string message);
  // "invalid type: {what e is}, expected {expected}"
  Step invalid_type(const Event& e, std::string_view expected);
  // "invalid value: {what e is}, expected {expected}"
  Step invalid_value(const Event& e, std::string_view expected);

  // --- driving (json.cpp) ---
  void start(std::unique_ptr<Sink> root) { stack_.push_back(std::move(root)); }
  // False once the read has failed.
  bool deliver(const Event& e);
  bool complete() const { return complete_; }
  bool failed() const { return error_.has_value(); }
  std::size_t depth() const { return depth_; }
  const std::string& error() const { return *error_; }
  // Where the read stands, as " at line L column C"; empty for value reads.
  void set_locator(std::string (*fn)(const void*), const void* ctx) {
    locate_ = fn;
    locate_ctx_ = ctx;
  }

 private:
  std::vector<std::unique_ptr<Sink>> stack_;
  std::optional<std::string> error_;
  std::size_t depth_ = 0;
  bool complete_ = false;
  std::string (*locate_)(const void*) = nullptr;
  const void* locate_ctx_ = nullptr;
};

// "integer `5`", "string \"x\"", "map", ...
std::string describe(const Event& e);

// Runs a whole read: a JSON text (only whitespace may follow the value), or a built value.
Status decode_text(std::string_view text, std::unique_ptr<Sink> root);
Status decode_value(const nlohmann::json& value, std::unique_ptr<Sink> root);

// --- builtin sinks ---

std::unique_ptr<Sink> sink_for(std::string& target);

template <std::same_as<bool> B>
std::unique_ptr<Sink> sink_for(B& target);
std::unique_ptr<Sink> bool_sink(bool& target);
template <std::same_as<bool> B>
std::unique_ptr<Sink> sink_for(B& target) {
  return bool_sink(target);
}

template <std::integral I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <std::integral I>
class IntegerSink final : public Sink {
 public:
  explicit IntegerSink(I& t) : t_(t) {}
  Step on(const Event& e, Decoder& d) override {
    using L = std::numeric_limits<I>;
    if (e.kind == EventKind::uinteger) {
      if (e.u > static_cast<std::uint64_t>(L::max())) return d.invalid_value(e, integer_name<I>());
      t_ = static_cast<I>(e.u);
      return Step::done;
    }
    if (e.kind == EventKind::integer) {
      if (e.i < 0 ? (!L::is_signed || e.i < static_cast<std::int64_t>(L::min()))
                  : static_cast<std::uint64_t>(e.i) > static_cast<std::uint64_t>(L::max())) {
        return d.invalid_value(e, integer_name<I>());
      }
      t_ = static_cast<I>(e.i);
      return Step::done;
    }
    return d.invalid_type(e, integer_name<I>());
  }

 private:
  I& t_;
};

template <std::integral I>
  requires(!std::same_as<I, bool>)
std::unique_ptr<Sink> sink_for(I& target) {
  return std::make_unique<IntegerSink<I>>(target);
}

// Any JSON number, converted to the nearest value of the width.
std::unique_ptr<Sink> sink_for(double& target);
std::unique_ptr<Sink> sink_for(float& target);

template <class T>
std::unique_ptr<Sink> sink_for(std::optional<T>& target);
template <class T>
std::unique_ptr<Sink> sink_for(std::vector<T>& target);

// null means none; anything else is read as a T.
template <class T>
class OptionalSink final : public Sink {
 public:
  explicit OptionalSink(std::optional<T>& t) : t_(t) {}
  Step on(const Event& e, Decoder& d) override {
    if (e.kind == EventKind::null) {
      t_.reset();
      return Step::done;
    }
    t_.emplace();
    d.push(sink_for(*t_));
    return Step::forward;
  }
  Step child_done(Decoder&) override { return Step::done; }

 private:
  std::optional<T>& t_;
};

template <class T>
class VectorSink final : public Sink {
 public:
  explicit VectorSink(std::vector<T>& t) : t_(t) {}
  Step on(const Event& e, Decoder& d) override {
    if (!started_) {
      if (e.kind != EventKind::begin_array) return d.invalid_type(e, "a sequence");
      started_ = true;
      t_.clear();
      return Step::more;
    }
    if (e.kind == EventKind::end_array) return Step::done;
    t_.emplace_back();
    d.push(sink_for(t_.back()));
    return Step::forward;
  }

 private:
  std::vector<T>& t_;
  bool started_ = false;
};

template <class T>
std::unique_ptr<Sink> sink_for(std::optional<T>& target) {
  return std::make_unique<OptionalSink<T>>(target);
}
template <class T>
std::unique_ptr<Sink> sink_for(std::vector<T>& target) {
  return std::make_unique<VectorSink<T>>(target);
}

// An enumeration read from its name, or from an object with one key naming it and holding
// null ({"vimeo":null}). `names` is in value order; `type` names it in errors ("MediaKind").
std::unique_ptr<Sink> enum_sink(std::string_view type, std::span<const std::string_view> names,
                                void (*assign)(void* target, std::size_t index), void* target);
template <class E>
  requires std::is_enum_v<E>
std::unique_ptr<Sink> enum_sink(E& target, std::string_view type, std::span<const std::string_view> names) {
  return enum_sink(
      type, names, [](void* t, std::size_t i) { *static_cast<E*>(t) = static_cast<E>(i); }, &target);
}
// The index of `name` in `names`, compared exactly.
std::optional<std::size_t> name_index(std::span<const std::string_view> names, std::string_view name);

// ---------------------------------------------------------------------------------------
// Reading a whole value.

template <class T>
Result<T> from_json(std::string_view text) {
  T value{};
  if (auto st = decode_text(text, sink_for(value)); !st) return std::move(st).error();
  return value;
}

template <class T>
Result<T> from_value(const nlohmann::json& v) {
  T value{};
  if (auto st = decode_value(v, sink_for(value)); !st) return std::move(st).error();
  return value;
}

}  // namespace vorn::json

