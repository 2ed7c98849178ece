#pragma once
// The names the back end and the console must spell alike: the commands it may invoke,
// the events it listens to and the placeholders of a webhook template. The console keeps
// its own lists (ui/src/lib); the tests hold the two name by name.
#include <string_view>
#include <vector>

namespace vorn {

// In the command table's order.
std::vector<std::string_view> command_names();
// Every event the back end sends to the console.
std::vector<std::string_view> console_event_names();
// In the order they are replaced.
std::vector<std::string_view> webhook_placeholder_names();

}  // namespace vorn
