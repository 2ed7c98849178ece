#pragma once
// Download tests through the real start-up and dispatcher: a loopback HTTP server that
// serves generated clips, the fake yt-dlp (tests/tools/fake-yt-dlp.py) or an argv-logging
// wrapper of the real one placed where the program looks, and a private HOME and TMPDIR.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "library/job_host.h"

namespace vorn::testing {

// python3's http.server on 127.0.0.1 (a port of its own choice) serving one folder.
class LoopbackServer {
 public:
  explicit LoopbackServer(const fs::path& dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      const std::string folder = dir.string();
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // "Serving HTTP on 127.0.0.1 port 46431 (http://127.0.0.1:46431/) ..."
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      auto at = text.find(" port ");
      if (at != std::string::npos && text.find(' ', at + 6) != std::string::npos) port_ = std::atoi(text.c_str() + at + 6);
    }
    out_ = out[0];
  }
  ~LoopbackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  int port() const { return port_; }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

class DownloadHost : public JobHost {
 protected:
  fs::path tools_dir() const { return home_->path() / "tools"; }
  fs::path served_dir() const { return home_->path() / "www"; }
  fs::path argv_log() const { return home_->path() / "yt-dlp-argv.jsonl"; }
  fs::path log_path() const { return data_dir() / "vorn-ziru.log"; }

  // The fake as "yt-dlp" in the tools folder; its runs are logged to argv_log().
  void install_fake() {
    fs::create_directories(tools_dir());
    fs::copy_file(fs::path(VORN_SOURCE_DIR) / "tests/tools/fake-yt-dlp.py", tools_dir() / "yt-dlp",
                  fs::copy_options::overwrite_existing);
    fs::permissions(tools_dir() / "yt-dlp", fs::perms(0755));
  }

  // Starts the host with the tools folder first on PATH (or alone, `only_tools`), the fake's
  // log and the extra environment given.
  void start_with(std::map<std::string, std::string> env = {}, bool only_tools = false) {
    fs::create_directories(tmp_dir());
    HostOptions o{.home = home_->path().string(), .env = std::move(env)};
    o.env["TMPDIR"] = tmp_dir().string();
    o.env["FAKE_YTDLP_LOG"] = argv_log().string();
    o.env["PATH"] = only_tools ? tools_dir().string() : tools_dir().string() + ":" + std::getenv("PATH");
    host_ = std::make_unique<Host>(o);
    ASSERT_TRUE(host_->start());
  }

  // The in-memory item (from dump_state), or null.
  json item(const std::string& id) {
    const json dump = ok("dump_state");
    for (const auto& m : dump["library"]["media"])
      if (m["id"] == id) return m;
    return json();
  }
  // The stored item (from the state file), or null.
  json stored_item(const std::string& id) const {
    std::error_code ec;
    if (!fs::exists(state_path(), ec)) return json();
    const json st = json::parse(read_file(state_path()), nullptr, false);
    if (st.is_discarded()) return json();
    for (const auto& m : st["media"])
      if (m["id"] == id) return m;
    return json();
  }

  // Waits until the in-memory item satisfies `done`; returns it.
  template <class Pred>
  json wait_item(const std::string& id, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    json last;
    eventually([&] { return done(last = item(id)); }, limit);
    return last;
  }

  // Notices until one whose message starts with `prefix` (or none within the limit).
  std::optional<json> wait_notice(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto j = host_->wait_for(
        [&](const json& l) {
          return l.value("event", "") == "vorn-notify" && l["payload"].value("message", "").rfind(prefix, 0) == 0;
        },
        limit);
    if (!j) return std::nullopt;
    return (*j)["payload"];
  }

  // Every argument list the yt-dlp in the tools folder was run with.
  std::vector<std::vector<std::string>> ytdlp_runs() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(argv_log());
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line).get<std::vector<std::string>>());
    return runs;
  }
  // The runs whose link (the argument after "--") is `url`.
  std::vector<std::vector<std::string>> runs_for(const std::string& url) const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : ytdlp_runs())
      if (r.size() >= 2 && r[r.size() - 2] == "--" && r.back() == url) out.push_back(r);
    return out;
  }

  std::string log_text() const { return read_file(log_path()); }
};

}  // namespace vorn::testing
