// The console's command door, through the real entry on the headless shell.
#include <gtest/gtest.h>

#include "commands.h"
#include "support/testhost.h"

using namespace vorn::testing;

namespace {

// Each test runs against its own started host with its own home folder. home_ is declared before
// host_, so on teardown the host goes first and its folder is still there while it shuts down.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<Host>(HostOptions{.home = home_.path().string()});
    ASSERT_TRUE(host_->start());
  }
  // A missing reply is recorded as a failure but does not stop the test. The caller then gets a
  // null JSON value, on which contains() is false and value() throws.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = host_->call(cmd, args);
    EXPECT_TRUE(r) << cmd;
    return r ? *r : nlohmann::json();
  }
  TempDir home_;
  std::unique_ptr<Host> host_;
};

}  // namespace

TEST(CommandTable, HoldsExactlyTheSixtyNamesMatchedExactly) {
  EXPECT_EQ(vorn::command_count(), 60u);
  for (const char* name : {"quit_app", "get_full_state", "write_clipboard", "update_endpoints"})
    EXPECT_NE(vorn::find_command(name), nullptr) << name;
  // Near misses only: an unknown name, a different case, a trailing space, the empty name and a
  // mere prefix of quit_app.
  for (const char* name : {"take_screenshot", "Quit_app", "quit_app ", "", "quit"})
    EXPECT_EQ(vorn::find_command(name), nullptr) << name;
}

TEST_F(Dispatcher, UnknownNamesAreNotFound) {
  for (const char* name : {"take_screenshot", "Quit_app", "quit_app ", ""}) {
    auto r = call(name);
    // The empty name is quoted like the others, so its text has two spaces in a row: "Command  not
    // found".
    EXPECT_EQ(r.value("err", ""), fmt::format("Command {} not found", name));
  }
}

TEST_F(Dispatcher, ArgumentErrorsNameTheKeyAndCommand) {
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* err;
  };
  // An array in place of an object is reported as a missing key, just like an empty object; a
  // value of the wrong type gets its own text with the offending value in it.
  const Case cases[] = {
      {"write_clipboard", nlohmann::json::object(),
       "invalid args `text` for command `write_clipboard`: command write_clipboard missing required key text"},
      {"write_clipboard", {{"text", 5}},
       "invalid args `text` for command `write_clipboard`: invalid type: integer `5`, expected a string"},
      {"write_clipboard", nlohmann::json::array(),
       "invalid args `text` for command `write_clipboard`: command write_clipboard missing required key text"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    EXPECT_EQ(r.value("err", ""), c.err) << c.args.dump();
  }
}

TEST_F(Dispatcher, InlineListsAndClipboardWithoutDisplayReply) {
  auto codecs = call("get_available_kvq_codecs");
  ASSERT_TRUE(codecs.contains("ok"));
  EXPECT_TRUE(codecs["ok"].is_array());
  EXPECT_EQ(codecs["ok"][0], "raw");
  EXPECT_TRUE(call("get_available_encoders")["ok"].is_array());
  auto clip = call("write_clipboard", {{"text", "hello"}, {"unused", {1, 2}}});
  // contains() has to come first: operator[] on an absent key would insert a null, and is_null()
  // would then pass without any "ok" in the reply.
  EXPECT_TRUE(clip.contains("ok") && clip["ok"].is_null()) << clip.dump();
}
