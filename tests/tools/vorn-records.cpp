// Test-only: reads one record (or a whole state) from standard input with the program's
// strict readers and prints it back with the program's writer, so scripts can check the
// formats from outside.
//
//   vorn-records KIND [--pretty | --state-file] < input
//   KIND: media_item | scene | endpoint | endpoints | settings | state
//   --pretty      two-space indentation (default: compact)
//   --state-file  (state only) exactly the text save_state writes, peaks as null
//
// Prints the text with no line end and exits 0, or prints the reader's error text and a
// line end on standard error and exits 1. Usage errors exit 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "model/records.h"
#include "model/settings.h"
#include "model/state_file.h"

namespace {

template <class T>
int echo(const std::string& input, vorn::json::Style style) {
  auto value = vorn::json::from_json<T>(input);
  if (!value) {
    std::cerr << value.error().plain() << "\n";
    return 1;
  }
  std::cout << vorn::json::to_json(*value, style);
  return 0;
}

int usage() {
  std::cerr << "usage: vorn-records media_item|scene|endpoint|endpoints|settings|state [--pretty|--state-file]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  const std::string_view kind = argv[1];
  const std::string_view flag = argc == 3 ? argv[2] : "";
  if (!flag.empty() && flag != "--pretty" && flag != "--state-file") return usage();
  if (flag == "--state-file" && kind != "state") return usage();
  const auto style = flag.empty() ? vorn::json::Style::compact : vorn::json::Style::pretty;

  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};

  if (kind == "media_item") return echo<vorn::MediaItem>(input, style);
  if (kind == "scene") return echo<vorn::Scene>(input, style);
  if (kind == "endpoint") return echo<vorn::Endpoint>(input, style);
  if (kind == "endpoints") return echo<std::vector<vorn::Endpoint>>(input, style);
  if (kind == "settings") return echo<vorn::Settings>(input, style);
  if (kind == "state") {
    if (flag != "--state-file") return echo<vorn::State>(input, style);
    auto state = vorn::read_state(input);
    if (!state) {
      std::cerr << state.error().plain() << "\n";
      return 1;
    }
    std::cout << vorn::state_file_text(*state);
    return 0;
  }
  return usage();
}
