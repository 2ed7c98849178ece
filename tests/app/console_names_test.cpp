// The console's lists of command, event and webhook-placeholder names (ui/src/lib) against
// the back end's, name by name: a name added, dropped or misspelt on one side fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "console_names.h"

namespace {

std::string read_ui(const std::string& name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/ui/src/lib/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text from `opening` to the first line that is only `closing`.
std::string block(const std::string& text, const std::string& opening, const std::string& closing) {
  const auto from = text.find(opening);
  if (from == std::string::npos) {
    ADD_FAILURE() << "no `" << opening << "`";
    return {};
  }
  const auto to = text.find("\n" + closing, from);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> strings(const std::vector<std::string_view>& names) { return {names.begin(), names.end()}; }

// The names only one side has, for a message that says which.
std::string one_sided(const std::vector<std::string>& backend, const std::vector<std::string>& console) {
  const std::set<std::string> b(backend.begin(), backend.end()), c(console.begin(), console.end());
  std::string out;
  for (const auto& n : b)
    if (!c.count(n)) out += " back end only: " + n + ";";
  for (const auto& n : c)
    if (!b.count(n)) out += " console only: " + n + ";";
  return out;
}

void expect_same_names(std::vector<std::string> backend, std::vector<std::string> console) {
  const std::string diff = one_sided(backend, console);
  std::sort(backend.begin(), backend.end());
  std::sort(console.begin(), console.end());
  EXPECT_EQ(backend, console) << diff;
}

}  // namespace

TEST(ConsoleNames, CommandsAreTheSameOnBothSides) {
  auto console = captures(block(read_ui("commands.ts"), "export interface CommandTable {", "}"),
                          R"(\n\s*([a-z_]+)\s*:\s*\[)");
  // The player view asks for this one on purpose; the back end refuses it.
  const auto refused = std::find(console.begin(), console.end(), "take_screenshot");
  ASSERT_NE(refused, console.end());
  console.erase(refused);
  EXPECT_EQ(vorn::find_command("take_screenshot"), nullptr);
  expect_same_names(strings(vorn::command_names()), console);
}

TEST(ConsoleNames, EventsAreTheSameOnBothSides) {
  const std::string table = block(read_ui("events.ts"), "export interface EventTable {", "}");
  auto console = captures(table, R"(\n\s*'([a-z-]+)'\s*:)");
  // The file drop's name is the bridge's constant.
  if (table.find("[FILE_DROP_EVENT]:") != std::string::npos)
    for (const auto& n : captures(read_ui("bridge.ts"), R"(FILE_DROP_EVENT\s*=\s*'([a-z-]+)')")) console.push_back(n);
  expect_same_names(strings(vorn::console_event_names()), console);
  // Every event the console listens to by name is in its table.
  auto listed = captures(block(read_ui("events.ts"), "export const EVENT_NAMES = [", "]"), R"('([a-z-]+)')");
  for (const auto& n : listed) EXPECT_NE(std::find(console.begin(), console.end(), n), console.end()) << n;
}

TEST(ConsoleNames, WebhookPlaceholdersAreTheSameInTheSameOrder) {
  const std::string text = read_ui("endpoints.ts");
  const auto line = text.substr(text.find("export const TOKENS"));
  const auto console = captures(line.substr(0, line.find('\n')), R"('(\{\{[A-Z_]+\}\})')");
  const auto backend = strings(vorn::webhook_placeholder_names());
  EXPECT_EQ(backend, console) << one_sided(backend, console);
}
