#pragma once
// The console's picture of the library: everything at once, and the tag vocabulary.
// Neither changes anything, writes the state file or emits an event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/command.h"
#include "model/records.h"

namespace vorn::library {

// {"media":[...],"scenes":[...],"active_scene_id":...,"api_port":N}, compact, items with
// the peaks they hold in memory.
std::string full_state_json(const std::vector<MediaItem>& media, const std::vector<Scene>& scenes,
                            const std::optional<std::string>& active_scene_id, std::uint16_t api_port);

// Every tag of every item once, sorted by bytes (shorter prefix first), nothing trimmed
// or folded.
std::vector<std::string> all_tags(const std::vector<MediaItem>& media);

rt::Task<Reply> get_full_state(AppState& st, Args args);
rt::Task<Reply> get_all_tags(AppState& st, Args args);

}  // namespace vorn::library
