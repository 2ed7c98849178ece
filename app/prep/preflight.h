#pragma once
// The setup checks the console runs when it opens: what this machine lacks (the external
// tools, a working encoder for the configured kvq codec, the NDI runtime when NDI is on),
// each finding with its fix and the setup-help address. Found here, before the show, a
// missing tool is not a failure the operator meets on air.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/command.h"
#include "model/notify.h"

namespace vorn::prep {

// The setup-help address every finding ends with; fixed when the program is built.
extern const std::string_view kSetupHelpLink;
// Where the NDI runtime is to be had.
inline constexpr std::string_view kNdiVendorDomain = "ndi.video";
inline constexpr std::string_view kSetupSource = "Setup";

// Runs `program` with the one argument `version_switch`, every standard stream on the null
// device, and waits for it without a time limit. True only for a normal exit with code 0;
// a program that cannot be started is false. Cancelling the awaiting task kills the child.
rt::Task<bool> check_tool_version(std::string program, std::string version_switch);

// The findings of the three tool checks and the kvq codec check, in that order.
rt::Task<std::vector<NotifyPayload>> tool_findings(std::optional<std::string> kvq_codec_fallback);

// The NDI runtime's location as the NDI shim reports it (invalid UTF-8 replaced), or
// nothing when it is not installed.
std::optional<std::string> ndi_runtime_path();

// The console command: the findings as a JSON array of NotifyPayload. Never fails and
// emits nothing; it only clears or sets the stored "NDI missing" flag.
rt::Task<Reply> preflight_check(AppState& st, Args args);

}  // namespace vorn::prep
