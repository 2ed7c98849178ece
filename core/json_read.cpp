/*
 * Turns JSON, from text or from a parsed nlohmann value, into a stream of events and feeds it to a
 * stack of sinks that write straight into typed targets. Text goes through nlohmann's SAX parser
 * and SaxBridge, a parsed value through walk, and both end in Decoder::deliver, which offers the
 * event to the top sink. A record's sink pushes a sink for a field, and that one is popped once
 * its value is complete. The first error is kept in the Decoder and ends the run, by which time
 * targets may be partly written.
 */
#include "core/json_read.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/json_write.h"
#include "core/text.h"

namespace vorn::json {

// ---------------------------------------------------------------------------------------
// Decoder

std::string describe(const Event& e) {
  // Names what was found, for the type and value errors. Signed and unsigned integers read alike,
  // so 7 gives "integer `7`" however it was stored.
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
  // Only the first error is kept, with the position reached at that moment, so a later general
  // message cannot hide an exact one. The fixed result lets a sink end with `return d.fail(...)`.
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

// Returns false to make the producer stop. True means the event was accepted, which includes the
// one that completed the root.
bool Decoder::deliver(const Event& e) {
  if (error_) return false;
  if (e.kind == EventKind::begin_object || e.kind == EventKind::begin_array) {
    // Counted before a sink sees the event, so the opening that would make depth kMaxDepth + 1 is
    // refused. walk relies on this to bound its own recursion.
    if (++depth_ > kMaxDepth) {
      fail("recursion limit exceeded");
      return false;
    }
  } else if (e.kind == EventKind::end_object || e.kind == EventKind::end_array) {
    --depth_;
  }
  if (stack_.empty()) {
    fail("trailing characters");
    return false;
  }
  // Forward means the sink has pushed a child for this very event, so the event is offered again
  // to the new top. RecordSink needs this for array elements, which have no key event ahead of
  // them.
  Step step = stack_.back()->on(e, *this);
  while (step == Step::forward) step = stack_.back()->on(e, *this);
  // One event can finish several levels: each finished sink is popped and its parent's child_done
  // decides whether the parent is finished too. Popping the last sink completes the document.
  while (step == Step::done) {
    stack_.pop_back();
    if (stack_.empty()) {
      complete_ = true;
      return true;
    }
    step = stack_.back()->child_done(*this);
  }
  if (step == Step::fail) {
    // Covers a sink that returned Step::fail without recording a text.
    if (!error_) fail("invalid input");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Reading text through nlohmann's SAX parser

namespace {

// Payload fields start as zero; the helpers below fill in those that belong to the kind, so a sink
// must check the kind before it reads one.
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
  const char* begin = nullptr;
  const char* pos = nullptr;
  bool at_end = false;  // the lexer has asked past the last byte
};

// Walks the text for nlohmann while noting its progress in a cursor outside the iterator. Copies
// share that cursor, so the position stays known although the parser keeps its own copy. The end
// iterator has no cursor and must never be advanced.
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
    // The lexer compares with the end before it reads a byte, so equality here means that it
    // wanted one more and found none.
    if (same && a.c_) a.c_->at_end = true;
    return same;
  }

 private:
  const char* p_ = nullptr;
  ReadCursor* c_ = nullptr;
};

// Translates nlohmann's SAX callbacks into events. A false result from a callback makes the parser
// stop. The Decoder holds a pointer to this object for error positions, so it must stay in place
// while decoding runs.
class SaxBridge {
 public:
  SaxBridge(std::string_view text, Decoder& d) : text_(text), d_(d) {
    cursor_.begin = cursor_.pos = text.data();
    d_.set_locator(&SaxBridge::locate, this);
  }

  ReadCursor* cursor() { return &cursor_; }
  bool failed() const { return d_.failed(); }

  bool null() { return send(ev(EventKind::null)); }
  bool boolean(bool b) { return send(ev_bool(b)); }
  bool number_integer(std::int64_t v) {
    // Set before send, because a sink may reject the number during delivery and locate must then
    // allow for the byte read ahead.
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
    // true in open_ marks an array, false an object. The innermost container decides the wording
    // of end-of-input and trailing-comma errors.
    open_.push_back(false);
    return send(ev(EventKind::begin_object));
  }
  bool key(std::string& k) {
    const bool ok = send(ev(EventKind::key, k));
    // Set after send, which clears it; the next event clears it again. It is therefore true only
    // between a key and its value.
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
    const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    // The root is already finished, so whatever the parser objects to now comes after it.
    if (d_.complete()) return "trailing characters";
    // Faults inside a token are tested before faults of structure, since nlohmann's message can
    // name both: a bad string used as a key also says "while parsing object key".
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("4 hex digits") || has("after backslash")) return "invalid escape";
    if (has("surrogate")) return "lone leading surrogate in hex escape";
    if (has("number overflow")) return "number out of range";
    if (has("invalid number")) return "invalid number";
    if (has("unexpected end of input")) {
      // `{"a":` ends while a value is due and gives "EOF while parsing a value"; `{"a":1` has had
      // its value and gives "EOF while parsing an object".
      if (open_.empty() || after_key_) return "EOF while parsing a value";
      return open_.back() ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    // The key and separator cases must come before the plain object test, whose text is a prefix
    // of theirs. Otherwise a missing colon would be reported as "expected `,` or `}`".
    if (has("while parsing object key")) return has("unexpected '}'") ? "trailing comma" : "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    // In `[1,]` the parser was waiting for a value, so its message does not mention the array;
    // open_ shows that one is being read.
    if (has("unexpected ']'") && !open_.empty() && open_.back()) return "trailing comma";
    return "expected value";
  }

  // " at line L column C" for the last byte the reader took. After a number the lexer has
  // looked one byte further (unless the text ended), which does not count.
  static std::string locate(const void* self) {
    const auto* b = static_cast<const SaxBridge*>(self);
    std::size_t offset = static_cast<std::size_t>(b->cursor_.pos - b->cursor_.begin);
    // If a sink rejects the 1 in `[1,2]`, the lexer has already taken the comma: offset 3 becomes
    // 2, which is column 2.
    if (b->number_ && !b->cursor_.at_end && offset > 0) --offset;
    std::string_view seen = b->text_.substr(0, offset);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == '\n') {
        ++line;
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

// Replays a parsed value as the events its text would have produced, so the same sinks serve both
// sources. Object members come in the map's sorted order, not in the order of any source text.
bool walk(const nlohmann::json& v, Decoder& d) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      if (!d.deliver(ev(EventKind::begin_object))) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The parser checks UTF-8 in text, but a value built in memory can hold arbitrary bytes,
        // so keys and strings are checked here.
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
      // JSON has no notation for infinity or NaN, yet a value in memory can hold them.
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
  CountingIterator last(text.data() + text.size(), nullptr);
  // The final true makes the parser refuse anything but whitespace after the root value.
  const bool ok = nlohmann::json::sax_parse(first, last, &bridge, nlohmann::json::input_format_t::json, true);
  // Asked first because the Decoder has the exact text and position; the line below is only a
  // fallback for a run that ended without a recorded error.
  if (d.failed()) return Error(d.error());
  if (!ok || !d.complete()) return Error("EOF while parsing a value");
  return {};
}

Status decode_value(const nlohmann::json& value, std::unique_ptr<Sink> root) {
  Decoder d;
  d.start(std::move(root));
  // The result can be ignored: the Decoder's state tells failure and completeness apart. No
  // locator is set on this path, so errors carry no line or column.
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
      // Whole numbers are accepted too, so `3` reads as 3.0. Large ones are rounded to what F can
      // hold: 9007199254740993 becomes 9007199254740992 in a double.
      case EventKind::uinteger: t_ = static_cast<F>(e.u); return Step::done;
      case EventKind::integer: t_ = static_cast<F>(e.i); return Step::done;
      default: return d.invalid_type(e, sizeof(F) == 8 ? "f64" : "f32");
    }
  }

 private:
  F& t_;
};

// Reads a variant as `"A"` or as `{"A":null}`, with stage_ tracking progress through the second
// form. The type name, the list of names and the target are not owned and must outlive the sink.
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
        // Inside the object only a key or the end can arrive here, so e.s is a name. assign runs
        // at once: for `{"A":1}` the target has been handed its variant before the 1 is rejected.
        if (!pick(e.s, d)) return Step::fail;
        stage_ = Stage::want_unit;
        return Step::more;
      case Stage::want_unit:
        if (e.kind != EventKind::null) return d.invalid_type(e, "unit variant");
        stage_ = Stage::want_end;
        return Step::more;
      case Stage::want_end:
        // Anything but the end at this point is a second key, hence the length of 2.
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
    // The list of choices is worded by its length: "`A`", "`A` or `B`", or "one of `A`, `B`, `C`".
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
  // open_ counts the containers still open, and the value is over when it is back at 0. A scalar
  // ends at once; `{"x":[1]}` takes the count through 1, 2, 1 and 0.
  Step on(const Event& e, Decoder&) override {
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

// Fills a struct from an object by key or from an array by position; the first event picks the
// form. It writes nothing for an absent field, which keeps what the target already held. The shape
// and the target are borrowed.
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
      for (std::size_t i = 0; i < shape_.size(); ++i) {
        // Only required fields are reported, and the first one missing in shape order is named.
        if (!seen_[i] && shape_.need(i) == Need::required) {
          return d.fail(fmt::format("missing field `{}`", shape_.key(i)));
        }
      }
      return Step::done;
    }
    const auto index = shape_.index_of(e.s);
    if (!index) {
      // The unknown key's value still has to be consumed, or its events would reach this sink as
      // if they were members. Repeated unknown keys go unnoticed.
      d.push(std::make_unique<SkipSink>());
      return Step::more;
    }
    if (seen_[*index]) return d.fail(fmt::format("duplicate field `{}`", shape_.key(*index)));
    // Marked when the key arrives, before its value is read, so a second occurrence fails at its
    // key.
    seen_[*index] = true;
    d.push(shape_.field_sink(target_, *index));
    // The key is used up, so the new sink starts with the next event.
    return Step::more;
  }

  Step on_element(const Event& e, Decoder& d) {
    if (e.kind == EventKind::end_array) {
      for (std::size_t i = next_; i < shape_.size(); ++i) {
        // Stricter than the object form: a short array passes only if every field left over is
        // defaulted. With three fields, one element and a required second field, the error says
        // length 1 and 3 elements.
        if (shape_.need(i) != Need::defaulted) {
          return d.fail(fmt::format("invalid length {}, expected struct {} with {} elements", next_, shape_.name(),
                                    shape_.size()));
        }
      }
      return Step::done;
    }
    // An element beyond the last field is an error, unlike an unknown key in the object form.
    if (next_ == shape_.size()) return d.fail("trailing characters");
    d.push(shape_.field_sink(target_, next_++));
    // This event is already the start of the element, so the sink just pushed must receive it too.
    return Step::forward;
  }

  const ShapeInfo& shape_;
  void* target_;
  std::vector<bool> seen_;
  std::size_t next_ = 0;
  Form form_ = Form::start;
};

}  // namespace

std::unique_ptr<Sink> sink_for(std::string& target) { return std::make_unique<StringSink>(target); }
std::unique_ptr<Sink> bool_sink(bool& target) { return std::make_unique<BoolSink>(target); }
std::unique_ptr<Sink> sink_for(double& target) { return std::make_unique<FloatSink<double>>(target); }
std::unique_ptr<Sink> sink_for(float& target) { return std::make_unique<FloatSink<float>>(target); }

std::unique_ptr<Sink> enum_sink(std::string_view type, std::span<const std::string_view> names,
                                void (*assign)(void*, std::size_t), void* target) {
  return std::make_unique<EnumSink>(type, names, assign, target);
}

// Exact, case-sensitive search in list order; if a name occurs twice, the first index wins. The
// index is what EnumSink passes to assign, so the order of the names matters.
std::optional<std::size_t> name_index(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// A linear scan for each member key; nullopt makes RecordSink skip the value.
std::optional<std::size_t> ShapeInfo::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (this->key(i) == key) return i;
  }
  return std::nullopt;
}

std::unique_ptr<Sink> record_sink(const ShapeInfo& shape, void* target) {
  return std::make_unique<RecordSink>(shape, target);
}

}  // namespace vorn::json
