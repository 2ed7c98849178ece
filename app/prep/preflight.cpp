/*
 * Turns failed setup checks into a list of messages for the operator. Each tool is started once
 * with its version switch, and a failed run becomes a finding; these have no memory and return on
 * every call while the problem lasts. The NDI warning differs: a flag stored in the library mutes
 * it after the first time, until a check with NDI enabled sees the runtime again. preflight_check
 * runs the tools first, then reads the settings, then touches the library, holding no lock across
 * the slow part.
 */
#include "prep/preflight.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/process.h"
#include "core/tools.h"
#include "ndi_shim.h"
#include "model/state_file.h"

#ifndef VORN_SETUP_HELP_URL
#error "VORN_SETUP_HELP_URL is set by the build"
#endif

namespace vorn::prep {

const std::string_view kSetupHelpLink = VORN_SETUP_HELP_URL;

namespace {

NotifyPayload finding(std::string_view severity, std::string body) {
  return NotifyPayload{std::string(kSetupSource), std::string(severity),
                       fmt::format("{}\nSetup help: {}", body, kSetupHelpLink)};
}

std::string ndi_missing_text() {
  return fmt::format(
      "NDI runtime not detected. NDI video output is unavailable (KVQ output is unaffected).\n"
      "Fix: install the NDI Runtime (or NDI Tools) from {}.",
      kNdiVendorDomain);
}

}  // namespace

rt::Task<bool> check_tool_version(std::string program, std::string version_switch) {
  ChildOptions opts;
  opts.argv = {std::move(program), std::move(version_switch)};
  // With no pipes there is no output to drain, so waiting is enough; a child cannot stall on a
  // full pipe.
  opts.in = opts.out = opts.err = ChildStream::Null;
  auto child = Child::spawn(opts);
  // A failed start and a failing exit code give the same answer, which is why the texts say "not
  // found or not runnable".
  if (!child) co_return false;
  ExitStatus status = co_await child->wait();
  co_return status.success();
}

rt::Task<std::vector<NotifyPayload>> tool_findings(std::optional<std::string> kvq_codec_fallback) {
  std::vector<NotifyPayload> out;
  // One tool at a time: a machine that lacks tools is slow enough to start them already.
  const bool ffmpeg_ok = co_await check_tool_version(tool_path("ffmpeg"), "-version");
  // The result is kept because the codec finding further down is worded by it.
  if (!ffmpeg_ok) {
    out.push_back(finding("error",
                          "ffmpeg not found or not runnable. Proxies, thumbnails, waveforms and playback will fail.\n"
                          "Fix: install it from your package manager, e.g. 'sudo apt install ffmpeg'."));
  }
  if (!co_await check_tool_version(tool_path("ffprobe"), "-version")) {
    out.push_back(finding("error",
                          "ffprobe not found or not runnable. Clip metadata and stream probing will fail.\n"
                          "Fix: it ships with ffmpeg -- 'sudo apt install ffmpeg' installs both."));
  }
  if (!co_await check_tool_version(tool_path("yt-dlp"), "--version")) {
    out.push_back(finding("warning",
                          "yt-dlp not found. Adding clips from YouTube/Vimeo links is disabled (local files still "
                          "work).\nFix: install yt-dlp on your PATH (e.g. 'pip install -U yt-dlp'); the macOS/Windows "
                          "builds bundle it."));
  }
  if (kvq_codec_fallback) {
    const std::string& codec = *kvq_codec_fallback;
    // The encoder is blamed only when ffmpeg itself runs. The other text points to "the ffmpeg
    // error above", so it relies on that finding having been added first.
    if (ffmpeg_ok) {
      out.push_back(finding(
          "warning",
          fmt::format("KVQ video codec '{}' has no working encoder in this build, so KVQ output fell back to "
                      "uncompressed raw (much higher bandwidth). This usually means the GPU encoder (NVENC) is "
                      "unavailable.\nFix: install/enable the GPU encoder, or set the KVQ codec to raw in Settings to "
                      "silence this.",
                      codec)));
    } else {
      out.push_back(finding(
          "warning",
          fmt::format("KVQ video codec '{}' could not be set up because ffmpeg is missing or not runnable, so KVQ "
                      "output fell back to uncompressed raw (much higher bandwidth). Encoder support (including "
                      "GPU/NVENC) cannot be checked without a working ffmpeg -- this is not necessarily a GPU "
                      "problem.\nFix: install or repair ffmpeg (see the ffmpeg error above); encoders are detected "
                      "automatically once it works.",
                      codec)));
    }
  }
  co_return out;
}

std::optional<std::string> ndi_runtime_path() {
  const char* path = ndi_shim_runtime_path();  // owned by the shim: never freed
  if (!path) return std::nullopt;
  // The caller gets a string of its own and never holds the shim's pointer.
  return utf8_lossy(path);
}

rt::Task<Reply> preflight_check(AppState& st, Args) {
  // Awaited before any lock is taken: the version checks have no time limit and would otherwise
  // block other users of the state.
  std::vector<NotifyPayload> findings = co_await tool_findings(st.kvq_codec_fallback);

  bool ndi_enabled = false;
  {
    // The guard ends with this block, so the settings and library locks are never held together
    // here.
    auto settings = co_await st.settings->lock();
    ndi_enabled = settings->ndi_enabled;
  }
  const bool runtime_present = ndi_runtime_path().has_value();
  // With NDI off the flag is left alone, so switching it off and on again does not repeat the
  // warning.
  if (ndi_enabled) {
    // Stays empty when the flag does not change, and then nothing is saved or waited for.
    std::optional<StateWrite> write;
    auto lib = co_await st.library->lock();
    // The flag keeps its new value in memory when the save fails; the next save stores it.
    if (runtime_present) {
      // Clearing the flag arms the warning again: checks that find the runtime missing, missing,
      // present, missing warn on the first and the fourth.
      if (lib->ndi_missing_warned) {
        lib->ndi_missing_warned = false;
        write = request_library_write(st.library);
      }
    } else if (!lib->ndi_missing_warned) {
      lib->ndi_missing_warned = true;
      write = request_library_write(st.library);
      findings.push_back(finding("warning", ndi_missing_text()));
    }
    // Released before waiting for the save, so the library is not locked for the length of a disk
    // write.
    lib.unlock();
    // Answered once the flag is on disk, so a restart right after the check never repeats it.
    if (write) (void)co_await write->outcome();
  }
  co_return reply_value(findings);
}

}  // namespace vorn::prep
