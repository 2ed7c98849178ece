/*
 * Collects the event names and webhook placeholders from the modules that own them, so that they
 * can be compared with the console's own lists.
 */
#include "console_names.h"

#include "exit_rule.h"
#include "model/notify.h"
#include "outbound/webhook.h"
#include "outputs/kvq_output.h"
#include "outputs/ndi_output.h"
#include "prep/job_steps.h"
#include "remote/transport.h"
#include "shell/nav_guard.h"
#include "shell/shell.h"

namespace vorn {

// Built from the constants themselves, so renaming an event changes this list too; a newly added
// event must be entered here by hand.
std::vector<std::string_view> console_event_names() {
  return {prep::kMediaUpdatedEvent,
          kNotifyEvent,
          kConfirmExitJobsEvent,
          shell::kUrlDroppedEvent,
          outputs::kClipEndedEvent,
          outputs::kNdiClipEndedEvent,
          outputs::kAudioLevelEvent,
          outputs::kVideoAudioLevelEvent,
          outputs::kNdiAudioLevelEvent,
          outputs::kNdiAudioClipLevelEvent,
          remote::kApiPlayEvent,
          remote::kApiStopEvent,
          shell::kFileDropEvent};
}

std::vector<std::string_view> webhook_placeholder_names() { return outbound::webhook_placeholders(); }

}  // namespace vorn
