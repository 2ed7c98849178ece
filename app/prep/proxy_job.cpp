#include "prep/proxy_job.h"

namespace vorn::prep {

// Proxies arrive with the proxy transcoding; until then a resumed proxy does nothing.
rt::Task<void> proxy_job(shell::Shell&, std::shared_ptr<AsyncLocked<State>>, Settings, std::string, std::string) {
  co_return;
}

}  // namespace vorn::prep
