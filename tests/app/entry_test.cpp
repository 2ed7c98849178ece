// The program's entry as a whole process: the log file's place and form, panics, and the
// fatal start when the log cannot be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/testhost.h"

using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// Relative to HOME; the tests join it to their temporary home to find the file the host writes.
const char* kLogRel = ".local/share/vorn-ziru/vorn-ziru.log";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The records a test wrote itself, without what start-up logs on its own.
std::vector<std::string> own_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : lines_of(text)) {
    // Records are picked by fragments of the texts the tests send, plus the starting line. A test
    // that logs a new text and counts lines must add its fragment here, or its records are
    // dropped.
    if (l.find("vorn-cart starting") != std::string::npos || l.find("from a library") != std::string::npos ||
        l.find("careful") != std::string::npos || l.find("xxxxxxxx") != std::string::npos ||
        l.find("] end") != std::string::npos)
      out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(Entry, LogGoesUnderHomeWithExactLineFormAndAppends) {
  TempDir home;
  // Two runs share one home, each leaving three records: the starting line, the info and the
  // warning. The debug message is filtered out, so six lines in all prove that the second run did
  // not truncate the file.
  for (int run = 0; run < 2; ++run) {
    Host h({.home = home.path().string()});
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.call("log", {{"msg", "from a library"}, {"target", "vorn_kvq"}}));
    ASSERT_TRUE(h.call("log", {{"msg", "never written"}, {"level", "debug"}}));
    ASSERT_TRUE(h.call("log", {{"msg", "careful"}, {"level", "warn"}, {"target", "vorn_ziru::ndi"}}));
    EXPECT_EQ(h.finish(), 0);
  }
  auto path = home.path() / kLogRel;
  auto lines = own_lines(read_file(path));
  ASSERT_EQ(lines.size(), 6u) << read_file(path);
  EXPECT_EQ(read_file(path).find("never written"), std::string::npos);
  // In a raw string the \x escapes reach the regex engine, which reads them as the three UTF-8
  // bytes of the dash. The group captures the path for the comparison below.
  const std::regex start(R"(^\d\d:\d\d:\d\d \[INFO\] vorn-cart starting \xE2\x80\x94 log: (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, start)) << lines[0];
  EXPECT_EQ(m[1], path.string());
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\d\d:\d\d:\d\d \[INFO\] from a library$)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^\d\d:\d\d:\d\d \[WARN\] careful$)"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], start));  // the second run appended
}

TEST(Entry, LogTimeIsUtc) {
  TempDir home;
  // Kathmandu is 5 hours 45 minutes ahead of UTC, so a log in local time would differ in both
  // hours and minutes.
  Host h({.home = home.path().string(), .env = {{"TZ", "Asia/Kathmandu"}}});
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.finish(), 0);
  auto line = lines_of(read_file(home.path() / kLogRel)).at(0);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  int logged_h = std::stoi(line.substr(0, 2));
  int logged_m = std::stoi(line.substr(3, 2));
  int diff = std::abs((logged_h * 60 + logged_m) - (utc.tm_hour * 60 + utc.tm_min));
  // One minute of slack covers the clock moving on between the record and the check. Around
  // midnight a line from 23:59 read at 00:00 gives 1439, which is 24 * 60 - 1 and so still counts
  // as one minute.
  EXPECT_TRUE(diff <= 1 || diff >= 24 * 60 - 1) << line;
}

TEST(Entry, WithoutUsableHomeTheLogIsRelative) {
  struct Case {
    const char* name;
    bool unset;
    std::string home;
  };
  // HOME is in turn absent, empty and not valid UTF-8. Each time the log must land in the working
  // folder, which is a temporary one so that no stray file is left behind.
  for (const Case& c : {Case{"unset", true, ""}, Case{"empty", false, ""}, Case{"not utf-8", false, "/tmp/\xFF\xFE"}}) {
    TempDir cwd;
    Host h({.home = c.unset ? std::nullopt : std::optional<std::string>(c.home), .unset_home = c.unset,
            .cwd = cwd.path().string()});
    ASSERT_TRUE(h.start()) << c.name;
    EXPECT_EQ(h.finish(), 0) << c.name;
    auto text = read_file(cwd / "vorn-ziru.log");
    EXPECT_NE(text.find("vorn-cart starting \xE2\x80\x94 log: vorn-ziru.log\n"), std::string::npos) << c.name;
  }
}

TEST(Entry, UnopenableLogIsFatalWithStatus101) {
  TempDir home;
  std::filesystem::create_directories(home.path() / kLogRel);  // a folder where the file must be
  Host h({.home = home.path().string()});
  // start() still succeeds here; the failure to open the log shows only in the exit status.
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.wait_exit(10s), 101);
}

TEST(Entry, TheLogIsOursAloneAndOnlyARegularFile) {
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    // A failed stat gives 0, which can never equal the expected 0600, so a missing log fails the
    // check as well.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  {
    TempDir home;
    Host h({.home = home.path().string()});
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(mode_of(home.path() / kLogRel), 0600u);
  }
  {
    // A log an earlier version left readable to all is kept, and made private.
    TempDir home;
    const auto log = home.path() / kLogRel;
    std::filesystem::create_directories(log.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the mode is changed and the host starts.
    std::ofstream(log) << "earlier\n";
    ::chmod(log.c_str(), 0644);
    Host h({.home = home.path().string()});
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_TRUE(read_file(log).starts_with("earlier\n"));
  }
  {
    // A FIFO in its place (with a reader, so that even the open would succeed) is refused
    // at once, never written to or waited on.
    TempDir home;
    const auto log = home.path() / kLogRel;
    std::filesystem::create_directories(log.parent_path());
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open at once although there is no writer yet; a plain open
    // would wait here for one.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Host h({.home = home.path().string()});
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.wait_exit(10s), 101);
    char c;
    // With no writer left, read returns 0, and -1 if one is still open but silent. Only a byte
    // actually written would give 1.
    EXPECT_LE(::read(reader, &c, 1), 0);  // nothing was written into it
    ::close(reader);
  }
}

TEST(Entry, PanicsInTasksAndThreadsAreLoggedAndTheProgramGoesOn) {
  TempDir home;
  Host h({.home = home.path().string()});
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.call("panic_task", {{"msg", "task went wrong"}}));
  ASSERT_TRUE(h.call("panic_thread", {{"msg", "thread went wrong"}}));
  // Still answering after both.
  auto r = h.call("no_such_command");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["err"], "Command no_such_command not found");
  // The task runs on the runtime's threads after its call has answered: on a busy machine it
  // may not have run yet.
  for (int i = 0; i < 100 && read_file(home.path() / kLogRel).find("task went wrong") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.finish(), 0);
  auto text = read_file(home.path() / kLogRel);
  for (const char* msg : {"task went wrong", "thread went wrong"}) {
    // A panic record spans two lines: the header ending in file, line and column, then the message
    // on a line of its own.
    std::regex rec(std::string(R"(\d\d:\d\d:\d\d \[ERROR\] panic: panicked at [^\n]+:\d+:\d+:\n)") + msg + "\n");
    EXPECT_TRUE(std::regex_search(text, rec)) << text;
  }
}

TEST(Entry, ConcurrentRecordsNeverInterleave) {
  TempDir home;
  Host h({.home = home.path().string()});
  ASSERT_TRUE(h.start());
  std::string big(3000, 'x');
  // send does not wait for the reply, so many long records are under way at once. The call after
  // the loop does wait for its reply.
  for (int i = 0; i < 40; ++i) h.send("log", {{"msg", big + std::to_string(i % 10)}});
  ASSERT_TRUE(h.call("log", {{"msg", "end"}}));
  EXPECT_EQ(h.finish(), 0);
  auto lines = own_lines(read_file(home.path() / kLogRel));
  // The starting line, the 40 long records and "end".
  ASSERT_EQ(lines.size(), 42u);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // The prefix has 16 characters, the body 3000 and the digit one, so each record must be 3017
    // long. Two records mixed together would change a length or the count.
    EXPECT_EQ(lines[i].size(), std::string("00:00:00 [INFO] ").size() + big.size() + 1);
  }
}
