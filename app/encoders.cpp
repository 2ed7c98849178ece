/*
 * Turns the text of an ffmpeg encoder listing and a set of in-process trials into the encoder
 * lists offered to the user, and makes the configured kvq codec agree with them. Discovery runs in
 * a fixed order: the child's output is parsed into names, the names and the probe give the lists,
 * and the codec choice is settled against the finished kvq list. The two console commands at the
 * end run none of this and answer from lists held in the application state.
 */
#include "encoders.h"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "core/log.h"
#include "core/process.h"
#include "core/tools.h"

namespace vorn {

namespace {

// The byte length of the Unicode white-space character at `pos` of valid UTF-8, or 0.
size_t space_length(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // These two-byte forms are U+0085 and U+00A0; the size check comes first so a string ending in
  // the lead byte is not read past its end.
  if (c == 0xc2 && pos + 1 < s.size() && (b(pos + 1) == 0x85 || b(pos + 1) == 0xa0)) return 2;
  if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && pos + 2 < s.size()) {
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the ideographic
    // space.
    char32_t cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(pos + 1) & 0x3f) << 6) | char32_t(b(pos + 2) & 0x3f);
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
                 cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// The white-space separated pieces of a line, at most `limit` of them.
std::vector<std::string_view> pieces(std::string_view s, size_t limit) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Stopping at the limit leaves the rest of the line, such as an encoder's description,
  // unscanned.
  while (i < s.size() && out.size() < limit) {
    if (size_t n = space_length(s, i)) {
      i += n;
      continue;
    }
    // Stepping by single bytes cannot split a character, because a UTF-8 continuation byte never
    // equals one of the lead bytes tested for white space.
    size_t start = i;
    while (i < s.size() && space_length(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A family's codec: its NVENC or VideoToolbox encoder when one passed its trial, else the
// family's software encoder when our FFmpeg has it. VA-API, AMF and QSV never carry a kvq
// stream.
bool family_encodes(std::span<const std::string> hardware, std::string_view nvenc, std::string_view videotoolbox,
                    std::string_view software, const engine::ProbeFn& probe) {
  if (contains(hardware, nvenc) || contains(hardware, videotoolbox)) return true;
  return probe(software, false);
}

}  // namespace

std::optional<std::string> encoder_name_from_line(std::string_view line) {
  auto words = pieces(line, 2);
  // Pieces are never empty, so reading the first character is safe once the list is known not to
  // be. " V....D libx264 H.264" gives "libx264", while the legend line " V..... = Video" gives
  // "=", which matches no candidate.
  if (words.empty() || words.front().front() != 'V' || words.size() < 2) return std::nullopt;
  return std::string(words[1]);
}

std::vector<std::string> parse_encoder_listing(std::string_view output) {
  // The views below point into this string, so it must outlive the loop; the names are copied out.
  const std::string text = utf8_lossy(output);
  std::vector<std::string> names;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // A CR before the LF is white space, which the line rule trims anyway.
    if (auto name = encoder_name_from_line(rest.substr(0, nl))) names.push_back(std::move(*name));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

std::vector<std::string> list_ffmpeg_encoders() {
  ChildOptions opts;
  opts.argv = {tool_path("ffmpeg"), "-hide_banner", "-encoders"};
  opts.in = ChildStream::Inherit;
  opts.out = ChildStream::Pipe;
  opts.err = ChildStream::Null;
  rt::start();
  // The completion keeps the promise (and with it the shared state) alive until it is done.
  auto done = std::make_shared<std::promise<Result<ChildOutput>>>();
  auto result = done->get_future();
  boost::asio::co_spawn(rt::io(), run_child(std::move(opts)), [done](std::exception_ptr ep, Result<ChildOutput> r) {
    // An exception becomes an error result, so the promise is always fulfilled and the waiting
    // thread wakes.
    if (ep) r = Error("ffmpeg listing failed");
    done->set_value(std::move(r));
  });
  // Blocks until the coroutine on the runtime's context finishes, so a thread which that context
  // needs to make progress must not call this.
  auto out = result.get();
  if (!out) return {};
  return parse_encoder_listing(out->out);
}

EncoderLists build_encoder_lists(std::span<const std::string> listing, const engine::ProbeFn& probe) {
  EncoderLists lists;
  for (const auto& c : kEncoderCandidates) {
    if (engine::hardware_encoder_usable(listing, c, probe)) lists.hardware.emplace_back(c.name);
  }
  // Needs the complete hardware list from the first pass, hence the second loop.
  for (const auto& c : kEncoderCandidates) {
    if (engine::encoder_candidate_listed(listing, lists.hardware, c)) lists.available_encoders.emplace_back(c.name);
  }
  // Raw needs no probe and is always listed, so the fallback has a valid target.
  lists.kvq_codecs.emplace_back(kvq::kCodecNameRaw);
  if (family_encodes(lists.hardware, "h264_nvenc", "h264_videotoolbox", "libx264", probe)) {
    lists.kvq_codecs.emplace_back(kvq::kCodecNameH264);
  }
  if (family_encodes(lists.hardware, "hevc_nvenc", "hevc_videotoolbox", "libx265", probe)) {
    lists.kvq_codecs.emplace_back(kvq::kCodecNameH265);
  }
  return lists;
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // Debug form: the quote and the backslash escaped, so the line reads back unambiguously.
    for (char ch : names[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += ']';
  return out;
}

KvqCodecChoice settle_kvq_codec(Settings& live, bool has_stored_settings, std::span<const std::string> kvq_codecs) {
  // Without stored settings this replaces whatever codec `live` held.
  if (!has_stored_settings && contains(kvq_codecs, kvq::kCodecNameH264)) live.kvq_video_codec = kvq::kCodecNameH264;
  KvqCodecChoice choice;
  if (contains(kvq_codecs, live.kvq_video_codec)) {
    choice.codec_number = kvq::wire(kvq::codec_from_name(live.kvq_video_codec));
    return choice;
  }
  app_log().warn("KVQ codec '{}' has no working in-process encoder in this build; falling back to raw",
                 live.kvq_video_codec);
  // Stores raw and returns the old name in one step, after the warning has printed it. With "h265"
  // configured and only raw and h264 offered, `fallback` is "h265" and the number stays 0.
  choice.fallback = std::exchange(live.kvq_video_codec, std::string(kvq::kCodecNameRaw));
  return choice;
}

EncoderDiscovery discover_encoders(Settings& live, bool has_stored_settings, const engine::ProbeFn& probe) {
  const auto listing = list_ffmpeg_encoders();
  auto lists = build_encoder_lists(listing, probe);
  app_log().info("proxy encoders: {}", quoted_list(lists.available_encoders));
  app_log().info("kvq codecs: {}", quoted_list(lists.kvq_codecs));
  auto choice = settle_kvq_codec(live, has_stored_settings, lists.kvq_codecs);
  // The lists are moved only now, after the log lines and the codec choice have read them.
  return EncoderDiscovery{std::move(lists.available_encoders), std::move(lists.kvq_codecs), std::move(choice.fallback),
                          choice.codec_number};
}

Reply get_available_encoders(AppState& st, const Args&) { return reply_value(st.available_encoders); }
Reply get_available_kvq_codecs(AppState& st, const Args&) { return reply_value(st.kvq_codecs); }

}  // namespace vorn
