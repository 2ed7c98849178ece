#include "prep/download.h"

namespace vorn::prep {

// Link downloads arrive with the downloader; until then a resumed download does nothing.
rt::Task<void> download_job(shell::Shell&, std::shared_ptr<AsyncLocked<State>>, Settings, std::string, std::string,
                            MediaKind) {
  co_return;
}

}  // namespace vorn::prep
