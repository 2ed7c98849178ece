#pragma once
// The background job that prepares a newly added local file: it measures the file with
// ffprobe, makes its card picture (video) or its waveform peaks (audio), records what it
// found on the item, and transcodes a proxy when the clip cannot go to air as it is.
// Every stage is saved and announced with "media-updated"; progress and failures are
// "[vorn-cart] " lines on standard error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "prep/metadata.h"
#include "model/records.h"
#include "model/settings.h"
#include "shell/shell.h"

namespace vorn::prep {

// What the job is given when it starts; it never reads the live settings.
struct MetadataJobInput {
  std::string media_id;
  std::string path;  // the item's local_path
  std::string proxy_media_path;
  std::string thumbnail_cache_path;
  std::string proxy_encoder;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
};

MetadataJobInput metadata_job_input(std::string media_id, std::string path, const Settings& settings);

// A known frame rate that is not exactly 30 fps (30000/1001 and 25/1 are not; 60/2 is).
bool frame_rate_needs_proxy(const MediaProbe& probe);
// A picture wider or taller than the output.
bool size_needs_proxy(const MediaProbe& probe, uint32_t output_width, uint32_t output_height);
// The whole decision: not decodable in-process, or either rule above.
bool needs_proxy(const MediaProbe& probe, bool decodable, uint32_t output_width, uint32_t output_height);

// The job's work, run under start_job (kind proxy, label the media id).
rt::Task<void> metadata_discovery_job(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library,
                                      MetadataJobInput input);

// How preparing a freshly downloaded link differs from preparing a local file: nothing on
// standard error but the decodability line (a failed first probe ends it silently), and a
// failed proxy is told to the operator ("vorn-notify", source Proxy).
struct DownloadPreparation {
  // The first video site's multichannel sound does not play right in-process: a proxy
  // (stereo AAC) also when the sound is known and not stereo.
  bool multichannel_needs_proxy = false;
};

// Sound whose channel count is known and is not 2.
bool channels_need_proxy(const MediaProbe& probe);

// The job's steps on `input.path`; with `download` set, the downloaded link's variant.
rt::Task<void> prepare_media_file(shell::Shell& app, std::shared_ptr<AsyncLocked<State>> library,
                                  MetadataJobInput input, std::optional<DownloadPreparation> download);

}  // namespace vorn::prep
