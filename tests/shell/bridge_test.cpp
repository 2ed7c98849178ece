/*
 * Tests the text format spoken between the console page and the shell. A call arrives as JSON with
 * a token, a command name and optional arguments, and parse_invoke_message turns it into a command
 * or an error text. Answers go back through encode_reply, which marks success or failure with one
 * leading letter. bridge_script places the token in the page's script, and a message must bring
 * that same token back to be accepted.
 */
#include <gtest/gtest.h>

#include "shell/bridge.h"

namespace vorn::shell {
namespace {

TEST(BridgeMessage, ReadsWellFormedCalls) {
  auto m = parse_invoke_message(R"({"token":"t0","cmd":"play_to_ndi","args":{"id":"x","startSecs":1.5}})", "t0");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->cmd, "play_to_ndi");
  EXPECT_EQ(m->args["startSecs"], 1.5);

  // Missing and null arguments both become an empty object, so a command can look up its fields
  // without first testing for null.
  for (const char* no_args : {R"({"token":"t0","cmd":"get_full_state"})", R"({"token":"t0","cmd":"a","args":null})"}) {
    auto n = parse_invoke_message(no_args, "t0");
    ASSERT_TRUE(n.ok()) << no_args;
    EXPECT_TRUE(n->args.is_object());
    EXPECT_TRUE(n->args.empty());
  }
}

TEST(BridgeMessage, BadInputIsAnErrorText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 1e400 does not fit a double, so the parser rejects the whole message as malformed. A missing
  // token is refused just like a wrong one. Errors about the arguments can name the command
  // because its name has been accepted by then.
  const Case cases[] = {
      {"{not json", "invalid invoke message"},
      {"[1,2]", "invalid invoke message"},
      {"", "invalid invoke message"},
      {R"({"token":"t0","cmd":"x","args":{"n":1e400}})", "invalid invoke message"},
      {R"({"token":"wrong","cmd":"x"})", "invocation refused: the page is not the console"},
      {R"({"cmd":"x"})", "invocation refused: the page is not the console"},
      {R"({"token":"t0","cmd":""})", "invalid invoke message: no command name"},
      {R"({"token":"t0","cmd":7})", "invalid invoke message: no command name"},
      {R"({"token":"t0","cmd":"x","args":[1]})", "invalid args for command x: expected an object"},
      {R"({"token":"t0","cmd":"x","args":"s"})", "invalid args for command x: expected an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_invoke_message(c.text, "t0");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().plain(), c.error) << c.text;
  }
  // A number too large for 64 bits is still a number, not a failure.
  auto big = parse_invoke_message(R"({"token":"t0","cmd":"x","args":{"n":123456789012345678901234567890}})", "t0");
  ASSERT_TRUE(big.ok());
  // The 30-digit value is far above the 64-bit limit of about 1.8e19, so it is kept as a double
  // and loses its exact digits.
  EXPECT_TRUE(big->args["n"].is_number_float());
}

TEST(BridgeMessage, RepliesAndScript) {
  EXPECT_EQ(encode_reply(std::string("{\"a\":1}")), "o{\"a\":1}");
  // An empty success becomes null, so what follows the "o" is still valid JSON for the page to
  // parse.
  EXPECT_EQ(encode_reply(std::string()), "onull");
  EXPECT_EQ(encode_reply(Error("Command x not found")), "eCommand x not found");

  auto t1 = make_bridge_token();
  EXPECT_EQ(t1.size(), 32u);
  EXPECT_NE(t1, make_bridge_token());
  std::string js = bridge_script("ab\"c", "0.5.1");
  // The quote inside the token has to come out escaped, or it would end the JavaScript string
  // early.
  EXPECT_NE(js.find(R"(const token = "ab\"c";)"), std::string::npos);
  EXPECT_NE(js.find(R"(const appVersion = "0.5.1";)"), std::string::npos);
  EXPECT_EQ(js.find("__TOKEN__"), std::string::npos);
}

}  // namespace
}  // namespace vorn::shell
