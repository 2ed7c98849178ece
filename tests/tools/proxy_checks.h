#pragma once
// The proxy subcommand of vorn-mediacheck: prints the proxy path as a JSON string, or
// "error: <text>" with exit status 1.
//
//   proxy ID F DIR ENC W H [--cancel-after-ms N] [--remake]
//
// --remake transcodes even over a sound proxy, as a regeneration does.
// With --cancel-after-ms the transcode runs as a registered proxy job that is cancelled after
// N ms, as removing the item from its last scene would; "error: cancelled" when it was.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "prep/jobs.h"
#include "prep/proxy.h"
#include "prep_checks.h"

namespace proxy_checks {

using ProxyResult = vorn::Result<std::string>;

inline vorn::rt::Task<void> proxy_into(std::shared_ptr<std::optional<ProxyResult>> slot, std::string id,
                                       std::string input, std::string dir, std::string encoder, uint32_t w,
                                       uint32_t h, vorn::prep::ProxyReuse reuse) {
  *slot = co_await vorn::prep::make_proxy(std::move(id), std::move(input), std::move(dir), std::move(encoder), w, h,
                                          reuse);
}

inline int proxy(const std::string& id, const std::string& input, const std::string& dir, const std::string& encoder,
                 const std::string& w, const std::string& h, std::optional<double> cancel_after_ms, bool remake) {
  const auto width = static_cast<uint32_t>(std::stoul(w));
  const auto height = static_cast<uint32_t>(std::stoul(h));
  const auto reuse = remake ? vorn::prep::ProxyReuse::Never : vorn::prep::ProxyReuse::Allowed;
  std::optional<ProxyResult> result;
  if (!cancel_after_ms) {
    result = test_support::run_task(vorn::prep::make_proxy(id, input, dir, encoder, width, height, reuse));
  } else {
    auto slot = std::make_shared<std::optional<ProxyResult>>();
    vorn::prep::spawn_proxy_job(id, proxy_into(slot, id, input, dir, encoder, width, height, reuse));
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(*cancel_after_ms));
    vorn::prep::cancel_jobs_for_media(id);
    for (int i = 0; i < 1000 && vorn::prep::running_job_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (vorn::prep::running_job_count() > 0) return prep_checks::print_error(vorn::Error("job did not stop"));
    result = std::move(*slot);
  }
  if (!result) return prep_checks::print_error(vorn::Error("cancelled"));
  return *result ? prep_checks::print(**result) : prep_checks::print_error(result->error());
}

}  // namespace proxy_checks
