// Client addresses, the access-list file and the approval operations.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "remote/access.h"
#include "support/log_capture.h"
#include "support/testhost.h"

using namespace vorn::remote;
using vorn::testing::LogCapture;
using vorn::testing::read_file;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Turns a known good text into an address. A bad one is recorded as a failure, and the test goes
// on with a default address instead of reading an empty optional.
IpAddr ip(std::string_view text) {
  auto a = parse_ip(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}

// Keeps the order of the set, so the expected lists below depend on how addresses compare.
std::vector<std::string> texts(const std::set<IpAddr>& s) {
  std::vector<std::string> out;
  for (const auto& a : s) out.push_back(to_text(a));
  return out;
}

// The mode is set after writing, because the umask may take bits away when the file is created;
// 0666 would otherwise often end up narrower.
void write(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

}  // namespace

TEST(Address, ParsesWholeTextsAndWritesCanonicalForms) {
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1", "fe80::1"},
  };
  for (const auto& [in, out] : valid) {
    auto a = parse_ip(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(to_text(*a), out) << in;
  }
  // The whole text must be one address: no spaces, brackets, port, zone, prefix length or leading
  // zeros are accepted. Lenient parsing would let two different texts stand for one entry.
  for (std::string bad : {"192.168.1.10 ", " 1.2.3.4", "[::1]", "10.0.0.1:80", "fe80::1%eth0", "010.0.0.1", "1.2.3",
                          "256.1.1.1", "", "bogus", "1.2.3.4/32", "::1 "}) {
    EXPECT_FALSE(parse_ip(bad)) << "'" << bad << "'";
  }
  // Length 8 includes the terminating zero. A parser that treated the view as a C string would
  // stop there and accept it.
  EXPECT_FALSE(parse_ip(std::string_view("1.2.3.4\0", 8)));
}

TEST(Address, LoopbackAndEquality) {
  for (auto t : {"127.0.0.1", "127.8.9.10", "127.255.255.255", "::1"}) EXPECT_TRUE(is_loopback(ip(t))) << t;
  for (auto t : {"128.0.0.1", "126.255.255.255", "::ffff:127.0.0.1", "::2", "::"}) EXPECT_FALSE(is_loopback(ip(t))) << t;
  EXPECT_NE(ip("1.2.3.4"), ip("::ffff:1.2.3.4"));
  EXPECT_EQ(ip("2001:db8::1"), ip("2001:DB8:0::1"));
}

TEST(AccessFile, ParsesOnlyAnArrayOfStrings) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["1.2.3.4","bogus"])", {"1.2.3.4"}},
      {R"(["127.0.0.1","not-an-ip","::1"])", {"127.0.0.1", "::1"}},
      {" \n[\"1.2.3.4\"] \t\r\n", {"1.2.3.4"}},
      {R"(["1.2.3.4","1.2.3.4"])", {"1.2.3.4"}},
      {R"(["1.2.3.4 "])", {}},
      {"\xEF\xBB\xBF[\"1.2.3.4\"]", {}},  // a byte-order mark
      {R"(["1.2.3.4"] x)", {}},
      {R"(["1.2.3.4"]])", {}},
      {"[1]", {}},
      {R"(["1.2.3.4",1])", {}},
      {"{}", {}},
      {R"("1.2.3.4")", {}},
      {"", {}},
      {"[\"1.2.3.4\",\"\xff\"]", {}},
      {"[]", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(texts(parse_access_list_text(text)), want) << text;
}

TEST(AccessFile, TextIsSortedByBytesPrettyAndWithoutFinalLineEnd) {
  EXPECT_EQ(access_list_file_text({ip("9.1.1.1"), ip("10.0.0.20")}), "[\n  \"10.0.0.20\",\n  \"9.1.1.1\"\n]");
  EXPECT_EQ(access_list_file_text({}), "[]");
  EXPECT_EQ(access_list_file_text({ip("::1"), ip("1.2.3.4")}), "[\n  \"1.2.3.4\",\n  \"::1\"\n]");
}

TEST(AccessFile, LoadsOnlyAFileThatIsOursAndNotWritableByOthers) {
  TempDir d;
  const fs::path file = d / "data/vorn-cart-acl.json";
  {
    // A missing file is the normal first start: the list is empty, but it remembers the path that
    // a later approval will write to.
    auto a = load_access_list(file.string());
    EXPECT_TRUE(a.allowed.empty());
    EXPECT_EQ(a.file_path, file.string());
    EXPECT_FALSE(fs::exists(file));  // nothing is created before the first approval
  }
  // Being readable by others is allowed; only write permission for group or others rules a file
  // out.
  write(file, R"(["1.2.3.4"])", 0644);
  EXPECT_EQ(texts(load_access_list(file.string()).allowed), std::vector<std::string>{"1.2.3.4"});

  // 0620 shows that write permission for the group alone is enough to have the file ignored.
  for (mode_t mode : {mode_t(0666), mode_t(0620)}) {
    ::chmod(file.c_str(), mode);
    // A new capture for each mode keeps the count at one line a load.
    LogCapture logs({"vorn_ziru::access"});
    EXPECT_TRUE(load_access_list(file.string()).allowed.empty()) << std::oct << mode;
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN access: ignoring " + file.string() + ": not owned by this user or writable by others");
  }
  ::chmod(file.c_str(), 0600);
  // Only root may give a file away, so this part runs only then. The mode is back at 0600, which
  // leaves the foreign owner as the one reason for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    LogCapture logs({"vorn_ziru::access"});
    EXPECT_TRUE(load_access_list(file.string()).allowed.empty());
    EXPECT_EQ(logs.lines().size(), 1u);
  }
}

TEST(AccessFile, OnlyARegularFileIsOpenedAndAnythingElseIsSaidInTheLog) {
  TempDir d;
  const fs::path fifo = d / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = d / "folder.json";
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    std::string why;
  };
  // Each kind would go wrong in its own way if simply read: the FIFO has no writer, the folder
  // cannot be read as a file, and /dev/zero never ends.
  for (const auto& c : {Case{fifo, "not a regular file"}, Case{folder, "Is a directory (os error 21)"},
                        Case{"/dev/zero", "not a regular file"}}) {
    LogCapture logs({"vorn_ziru::access"});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(load_access_list(c.path.string()).allowed.empty()) << c.path;  // a FIFO would block for ever
    // The time limit catches a load that waits for a while; one that blocked for good would hang
    // the test here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN access: cannot read " + c.path.string() + ": " + c.why});
  }
}

// Each refused address is queued once, in the order of its first request. Times are passed in, so
// the test does not depend on how fast it runs.
TEST(AccessList, GuardQueuesEachRefusedAddressOnceInOrderUpToTheCap) {
  SharedAccessList access;
  const auto t0 = AccessClock::now();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(admit_remote_peer(access, ip("10.0.0.7"), t0));
  EXPECT_FALSE(admit_remote_peer(access, ip("10.0.0.3"), t0));
  // The mapped form is a separate address and takes a place of its own beside 10.0.0.7.
  EXPECT_FALSE(admit_remote_peer(access, ip("::ffff:10.0.0.7"), t0));
  EXPECT_EQ(pending_client_texts(access, t0), (std::vector<std::string>{"10.0.0.7", "10.0.0.3", "::ffff:10.0.0.7"}));

  // A scan of 3,000 addresses keeps the list at its cap and ends with the newest ones; the
  // first address, still asking, stays.
  for (int i = 0; i < 3000; ++i) {
    // Every request gets its own millisecond, so it is clear which was the last to ask. i / 200
    // runs from 0 to 14 and i % 200 from 0 to 199, which makes 3000 different addresses ending in
    // 10.1.14.199.
    const auto at = t0 + std::chrono::milliseconds(i + 1);
    (void)admit_remote_peer(access, ip("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200)), at);
    if (i % 10 == 0) (void)admit_remote_peer(access, ip("10.0.0.7"), at);
  }
  // Only about three seconds have passed, far less than the lifetime of an entry, so whatever is
  // missing was pushed out by the cap and not by age.
  const auto end = t0 + std::chrono::milliseconds(3001);
  auto list = pending_client_texts(access, end);
  ASSERT_EQ(list.size(), kMaxPendingClients);
  EXPECT_EQ(list.front(), "10.0.0.7");
  EXPECT_EQ(list.back(), "10.1.14.199");
  EXPECT_EQ(std::count(list.begin(), list.end(), "10.0.0.3"), 0);
}

TEST(AccessList, AWaitingAddressIsForgottenAMinuteAfterItsLastRequest) {
  SharedAccessList access;
  const auto t0 = AccessClock::now();
  (void)admit_remote_peer(access, ip("10.0.0.1"), t0);
  (void)admit_remote_peer(access, ip("10.0.0.2"), t0);
  (void)admit_remote_peer(access, ip("10.0.0.2"), t0 + std::chrono::seconds(30));  // asks again
  // One millisecond before the minute is over both are still listed; at exactly one minute the
  // first is gone. The second asked again at 30 s, so its minute runs until 90 s, and at that
  // moment it is dropped too.
  EXPECT_EQ(pending_client_texts(access, t0 + std::chrono::milliseconds(59999)),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(pending_client_texts(access, t0 + kPendingClientLifetime), std::vector<std::string>{"10.0.0.2"});
  EXPECT_TRUE(pending_client_texts(access, t0 + std::chrono::seconds(90)).empty());
  // Asking after it was forgotten queues it anew, at the end.
  (void)admit_remote_peer(access, ip("10.0.0.3"), t0 + std::chrono::seconds(91));
  (void)admit_remote_peer(access, ip("10.0.0.1"), t0 + std::chrono::seconds(92));
  EXPECT_EQ(pending_client_texts(access, t0 + std::chrono::seconds(92)), (std::vector<std::string>{"10.0.0.3", "10.0.0.1"}));
}

TEST(AccessList, ApproveAndDenyFollowTheirRules) {
  TempDir d;
  // The list is loaded from a path whose folders do not exist yet; the first approval has to
  // create them.
  SharedAccessList access(std::in_place, load_access_list((d / "sub/dir/acl.json").string()));
  const std::string file = (d / "sub/dir/acl.json").string();

  (void)admit_remote_peer(access, ip("10.0.0.1"));
  (void)admit_remote_peer(access, ip("10.0.0.2"));
  // A denial takes the address out of the queue and is remembered in memory, so its later requests
  // are refused without troubling the owner again.
  ASSERT_TRUE(deny_client(access, "10.0.0.1"));
  EXPECT_EQ(pending_client_texts(access), std::vector<std::string>{"10.0.0.2"});
  EXPECT_FALSE(admit_remote_peer(access, ip("10.0.0.1")));
  EXPECT_EQ(pending_client_texts(access), std::vector<std::string>{"10.0.0.2"});  // never queued again
  EXPECT_FALSE(fs::exists(file));                                                // denials are not stored

  // Approval does three things at once: it clears the queue entry, admits the address from now on
  // and stores the list.
  ASSERT_TRUE(approve_client(access, "10.0.0.2"));
  EXPECT_TRUE(pending_client_texts(access).empty());
  EXPECT_TRUE(admit_remote_peer(access, ip("10.0.0.2")));
  EXPECT_EQ(read_file(file), "[\n  \"10.0.0.2\"\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file must be private to its owner, which also meets the check that the next load makes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A denied address becomes allowed on approval; an allowed one stays allowed on denial.
  ASSERT_TRUE(approve_client(access, "10.0.0.1"));
  // Approving twice is harmless: it succeeds and the file holds the address once.
  ASSERT_TRUE(approve_client(access, "10.0.0.1"));
  // Denial does not withdraw an approval; the address stays both admitted and stored.
  ASSERT_TRUE(deny_client(access, "10.0.0.2"));
  EXPECT_TRUE(admit_remote_peer(access, ip("10.0.0.1")));
  EXPECT_TRUE(admit_remote_peer(access, ip("10.0.0.2")));
  EXPECT_EQ(read_file(file), "[\n  \"10.0.0.1\",\n  \"10.0.0.2\"\n]");

  // Both operations parse as strictly as parse_ip and quote the refused text unchanged, including
  // its trailing space. The file is compared again afterwards to show that none of these calls
  // altered it.
  for (std::string bad : {"192.168.1.10 ", "[::1]", "10.0.0.1:80", "fe80::1%eth0", "010.0.0.1", ""}) {
    auto a = approve_client(access, bad);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().plain(), "invalid IP: " + bad);
    auto dn = deny_client(access, bad);
    ASSERT_FALSE(dn);
    EXPECT_EQ(dn.error().plain(), "invalid IP: " + bad);
  }
  EXPECT_EQ(read_file(file), "[\n  \"10.0.0.1\",\n  \"10.0.0.2\"\n]");
}

TEST(AccessList, AFailedWriteIsLoggedAndTheApprovalStands) {
  TempDir d;
  const fs::path file = d / "acl.json";
  fs::create_directories(file);  // the file's name taken by a folder
  SharedAccessList access(std::in_place, load_access_list(file.string()));
  // The capture starts after the load, because loading a folder logs a warning of its own and the
  // count below would be two.
  LogCapture logs({"vorn_ziru::access"});
  ASSERT_TRUE(approve_client(access, "10.0.0.9"));
  // The approval lives in memory first, so the address is admitted for this run even though it
  // could not be stored.
  EXPECT_TRUE(admit_remote_peer(access, ip("10.0.0.9")));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR access: cannot write " + file.string() + ": ")) << lines[0];
  EXPECT_TRUE(fs::is_directory(file));
  // The taken name is the only entry left in the folder, so the failed write has cleaned up after
  // itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(AccessList, TheWriteReplacesALinkInsteadOfWritingThroughIt) {
  TempDir d;
  const fs::path target = d / "elsewhere.txt";
  write(target, "keep me", 0644);
  const fs::path file = d / "acl.json";
  // The link leads to a text that is no list, so loading gives an empty one whatever the reason,
  // and the approval starts from there.
  fs::create_symlink(target, file);
  SharedAccessList access(std::in_place, load_access_list(file.string()));
  ASSERT_TRUE(approve_client(access, "1.2.3.4"));
  // The new list takes the place of the link itself. Opening the path for writing would have
  // followed the link and overwritten the other file.
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), "[\n  \"1.2.3.4\"\n]");
  // And the next start reads it back.
  EXPECT_EQ(texts(load_access_list(file.string()).allowed), std::vector<std::string>{"1.2.3.4"});
}
