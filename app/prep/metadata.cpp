/*
 * Runs ffprobe on a media file and condenses its JSON report into one small probe record. The
 * child's standard output is repaired to valid UTF-8 and streamed through a SAX handler that fills
 * the report structs as events arrive, without building a JSON tree. The first real video stream,
 * the first audio stream and the container's duration are then copied into the result. A report of
 * the wrong shape is an error that ends the probe, while a frame rate or duration text that does
 * not parse merely leaves its value unset.
 */
#include "prep/metadata.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/tools.h"

namespace vorn::prep {
namespace {

using json = nlohmann::json;

// A streaming reader that fills the records directly. It checks repeated keys only among the
// keys it reads: ffprobe may repeat a tag key, and a skipped value is never inspected.
class ReportReader final : public nlohmann::json_sax<json> {
 public:
  FfprobeOutput out;
  std::string error;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool v) override {
    bool_ = v;
    return value(Kind::Bool);
  }
  // Non-negative values are passed on as unsigned, so Kind::Negative always means a value below
  // zero.
  bool number_integer(number_integer_t v) override {
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    negative_ = v;
    return value(Kind::Negative);
  }
  bool number_unsigned(number_unsigned_t v) override {
    unsigned_ = v;
    return value(Kind::Unsigned);
  }
  // No field accepts a float; the source text is kept so that an error can quote the number as it
  // was written.
  bool number_float(number_float_t, const string_t& text) override {
    float_text_ = text;
    return value(Kind::Float);
  }
  // Points at the parser's own string, good only during this callback; text_into moves from it
  // before returning.
  bool string(string_t& v) override {
    text_ = &v;
    return value(Kind::String);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override { return value(Kind::Object); }
  bool start_array(std::size_t) override { return value(Kind::Array); }

  // Turns the key into an index for the value that follows. An unknown key leaves the field at -1,
  // and may repeat freely. A known one sets its bit in `seen`: "width" is index 2, so bit 4, and a
  // second "width" in the same object fails.
  bool key(string_t& k) override {
    if (skip_) return true;
    Frame& f = stack_.back();
    f.field = -1;
    const auto& names = field_names(f.where);
    for (size_t i = 0; i < names.size(); ++i) {
      if (k != names[i]) continue;
      if (f.seen & (1u << i)) return fail(fmt::format("duplicate field `{}`", k));
      f.seen |= 1u << i;
      f.field = static_cast<int>(i);
    }
    return true;
  }

  // Skipped containers never pushed a frame, so closing one only lowers the depth and must not
  // pop.
  bool end_object() override {
    if (skip_) return --skip_, true;
    // Bit 0 is "attached_pic", the one required key: an empty disposition object fails, though a
    // null or absent disposition is accepted.
    if (stack_.back().where == Where::Disposition && !(stack_.back().seen & 1u))
      return fail("missing field `attached_pic`");
    stack_.pop_back();
    return true;
  }
  bool end_array() override {
    if (skip_) return --skip_, true;
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // nlohmann prefixes its own id ("[json.exception.parse_error.101] "): not for readers.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return fail(std::string(what));
  }

 private:
  enum class Where { Top, Output, Streams, Stream, Disposition, Format };
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Object, Array, Other };
  // One container being read: `seen` has a bit per known key already met, `field` is the index of
  // the latest key or -1.
  struct Frame {
    Where where;
    uint32_t seen = 0;
    int field = -1;
  };

  // The positions here are the field numbers that value() switches on and the bits of `seen`, so a
  // reordered or inserted name needs the same change there.
  static const std::vector<std::string_view>& field_names(Where w) {
    static const std::vector<std::string_view> output{"streams", "format"};
    static const std::vector<std::string_view> stream{"codec_type", "codec_name", "width",      "height",
                                                      "r_frame_rate", "channels", "disposition"};
    static const std::vector<std::string_view> disposition{"attached_pic"};
    static const std::vector<std::string_view> format{"duration"};
    static const std::vector<std::string_view> none;
    switch (w) {
      case Where::Output: return output;
      case Where::Stream: return stream;
      case Where::Disposition: return disposition;
      case Where::Format: return format;
      default: return none;
    }
  }

  // Keeps the first message; the false return makes the parser stop.
  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }

  std::string shown(Kind k) const {
    switch (k) {
      case Kind::Null: return "null";
      case Kind::Bool: return fmt::format("boolean `{}`", bool_);
      case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_);
      case Kind::Negative: return fmt::format("integer `{}`", negative_);
      case Kind::Float: return fmt::format("floating point `{}`", float_text_);
      case Kind::String: return fmt::format("string \"{}\"", *text_);
      case Kind::Object: return "map";
      case Kind::Array: return "sequence";
      case Kind::Other: return "bytes";
    }
    return "value";
  }

  bool wrong(Kind k, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", shown(k), expected));
  }

  bool text_into(std::optional<std::string>& slot, Kind k) {
    if (k == Kind::Null) return slot.reset(), true;
    if (k != Kind::String) return wrong(k, "a string");
    slot = std::move(*text_);
    return true;
  }

  // A whole number outside T's range is an "invalid value" (256 or -1 for u8), whereas another
  // kind, even 1.0, is an "invalid type".
  template <class T>
  bool integer_into(std::optional<T>& slot, Kind k, std::string_view type, bool nullable) {
    if (k == Kind::Null && nullable) return slot.reset(), true;
    if (k == Kind::Unsigned && unsigned_ <= std::numeric_limits<T>::max()) return slot = static_cast<T>(unsigned_), true;
    if (k == Kind::Unsigned || k == Kind::Negative)
      return fail(fmt::format("invalid value: {}, expected {}", shown(k), type));
    return wrong(k, type);
  }

  bool open(Where w) {
    stack_.push_back(Frame{w});
    return true;
  }

  // Every value event ends up here, and the top frame decides its meaning. For
  // {"streams":[{"width":640}]} the outer object opens Output, the array opens Streams, the inner
  // object appends a stream and opens Stream, and 640 lands in that stream's width.
  bool value(Kind k) {
    if (skip_) {
      if (k == Kind::Object || k == Kind::Array) ++skip_;
      return true;
    }
    // open() may reallocate the stack and leave this reference dangling, so each branch returns
    // straight after calling it.
    Frame& f = stack_.back();
    switch (f.where) {
      case Where::Top:
        if (k != Kind::Object) return wrong(k, "struct FfprobeOutput");
        return open(Where::Output);
      case Where::Streams:
        if (k != Kind::Object) return wrong(k, "struct FfprobeStream");
        out.streams.emplace_back();
        return open(Where::Stream);
      default: break;
    }
    // An ignored scalar is simply dropped; an ignored container starts the depth count at 1, and
    // nested ones raise it until the matching end brings it back to 0.
    if (f.field < 0) {
      if (k == Kind::Object || k == Kind::Array) skip_ = 1;
      return true;
    }
    switch (f.where) {
      case Where::Output:
        if (f.field == 0) return k == Kind::Array ? open(Where::Streams) : wrong(k, "a sequence");
        if (k == Kind::Null) return out.format.reset(), true;
        if (k != Kind::Object) return wrong(k, "struct FfprobeFormat");
        out.format.emplace();
        return open(Where::Format);
      case Where::Stream: {
        FfprobeStream& s = out.streams.back();
        switch (f.field) {
          case 0: return text_into(s.codec_type, k);
          case 1: return text_into(s.codec_name, k);
          case 2: return integer_into(s.width, k, "u32", true);
          case 3: return integer_into(s.height, k, "u32", true);
          case 4: return text_into(s.r_frame_rate, k);
          case 5: return integer_into(s.channels, k, "u32", true);
          default:
            if (k == Kind::Null) return s.disposition.reset(), true;
            if (k != Kind::Object) return wrong(k, "struct FfprobeDisposition");
            s.disposition.emplace();
            return open(Where::Disposition);
        }
      }
      case Where::Disposition: {
        std::optional<uint8_t> pic;
        if (!integer_into(pic, k, "u8", false)) return false;
        out.streams.back().disposition->attached_pic = *pic;
        return true;
      }
      case Where::Format: return text_into(out.format->duration, k);
      default: return true;
    }
  }

  // The Top frame is never popped, so back() is valid in every callback.
  std::vector<Frame> stack_{Frame{Where::Top}};
  int skip_ = 0;
  bool bool_ = false;
  uint64_t unsigned_ = 0;
  int64_t negative_ = 0;
  std::string float_text_;
  string_t* text_ = nullptr;
};

std::optional<int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked per digit, so v cannot overflow. The bound is 2^31 rather than 2^31 - 1 to let
    // "-2147483648" through; the positive form is refused after the sign is applied.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Cover art is reported as a video stream with attached_pic set; a stream without a disposition
// counts as real video.
bool is_real_video(const FfprobeStream& s) {
  return s.codec_type == "video" && (!s.disposition || s.disposition->attached_pic == 0);
}

}  // namespace

Result<FfprobeOutput> read_ffprobe_output(std::string_view text) {
  // ffprobe copies tag bytes through unchecked; a broken tag must not cost the whole report.
  std::string valid = utf8_lossy(text);
  ReportReader reader;
  if (!json::sax_parse(valid, &reader, json::input_format_t::json, true))
    return Error(reader.error.empty() ? std::string("invalid report") : reader.error);
  return std::move(reader.out);
}

// "30000/1001" gives the pair unreduced. Both halves must be at least 1, so "0/0", ffprobe's form
// for an unknown rate, gives nothing, as does a text without a slash.
std::optional<std::pair<uint32_t, uint32_t>> parse_frame_rate(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto num = parse_i32(text.substr(0, slash));
  auto den = parse_i32(text.substr(slash + 1));
  if (!num || !den || *num < 1 || *den < 1) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*num), static_cast<uint32_t>(*den)};
}

// from_chars does not take a leading "+", so one is removed by hand, and a second sign after it is
// refused. The whole text must be consumed: "12.5" reads, "12.5s" and "N/A" do not.
std::optional<double> parse_duration(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  // from_chars also takes "nan(chars)", which is not a number's text.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// What the report lacks keeps the record's defaults; audio_only is cleared only by a real video
// stream, so cover art alone does not clear it.
MediaProbe media_probe_from(const FfprobeOutput& report) {
  MediaProbe p;
  for (const auto& s : report.streams) {
    if (!is_real_video(s)) continue;
    p.audio_only = false;
    p.video_codec = s.codec_name;
    p.width = s.width;
    p.height = s.height;
    if (s.r_frame_rate) {
      if (auto rate = parse_frame_rate(*s.r_frame_rate)) {
        p.fps_num = rate->first;
        p.fps_den = rate->second;
      }
    }
    break;
  }
  for (const auto& s : report.streams) {
    // The first audio stream decides even when it has no channel count; later ones are not
    // consulted.
    if (s.codec_type != "audio") continue;
    p.audio_channels = s.channels;
    break;
  }
  if (report.format && report.format->duration) p.duration_secs = parse_duration(*report.format->duration);
  return p;
}

// The path is taken by value because the coroutine still needs it for the error text after the
// child has run.
rt::Task<Result<MediaProbe>> probe_media_metadata(std::string path) {
  ChildOptions opts;
  opts.argv = {tool_path("ffprobe"), "-v",           "quiet",         "-print_format",
               "json",               "-show_streams", "-show_format", tool_input_arg(path)};
  opts.out = ChildStream::Pipe;
  opts.err = ChildStream::Null;
  auto ran = co_await run_child(std::move(opts));
  if (!ran) co_return Error(fmt::format("ffprobe not found (install ffmpeg): {}", system_text(ran.error())));
  // Checked before parsing, so output from a failed run is never read as a report.
  if (!ran->status.success()) co_return Error(fmt::format("ffprobe failed for {}", path));
  auto report = read_ffprobe_output(ran->out);
  if (!report) co_return Error(fmt::format("ffprobe JSON: {}", report.error().plain()));
  co_return media_probe_from(*report);
}

}  // namespace vorn::prep
