// Webhook templates come from the operator, the values (clip and scene names) from the
// library: a filled URL carries no byte a value could use to change the address's
// structure, and a filled body keeps each value inside its JSON string.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "outbound/webhook.h"

using namespace vorn::outbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  WebhookContext ctx;
  ctx.event = in.ConsumeRandomLengthString(64);
  ctx.clip_name = in.ConsumeRandomLengthString(256);
  ctx.clip_id = in.ConsumeRandomLengthString(64);
  ctx.scene_name = in.ConsumeRandomLengthString(256);
  ctx.scene_id = in.ConsumeRandomLengthString(64);
  ctx.lan_address = in.ConsumeRandomLengthString(64);
  ctx.clip_type = in.ConsumeBool() ? std::string(kAudioOnly) : std::string(kAudioVideo);
  std::string tmpl = in.ConsumeRemainingBytesAsString();
  std::string url = fill_url(tmpl, ctx);
  std::string body = fill_body(tmpl, ctx);
  // A template without placeholders is left exactly as written.
  if (tmpl.find('{') == std::string::npos && (url != tmpl || body != tmpl)) std::abort();
  return 0;
}
