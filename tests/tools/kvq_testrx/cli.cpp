/*
 * Splits a command line into an optional sub-command and a multimap of flags, and supplies record
 * output and clock readings. The constructor only stores text; num() and real() convert on lookup,
 * so a malformed number throws there and not at construction.
 */
#include "kvq_testrx/cli.h"

#include <time.h>

#include <stdexcept>

namespace kvq_testrx {

Args::Args(int argc, char** argv, const std::vector<std::string>& switches) {
  int i = 1;
  if (i < argc && std::string(argv[i]).rfind("--", 0) != 0) command_ = argv[i++];
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + a);
    bool is_switch = false;
    for (auto& s : switches) is_switch = is_switch || s == a;
    // A flag in last place has no word left to take, so it is stored with an empty value like a
    // switch. Otherwise the next word is taken even if it starts with "--".
    if (is_switch || i + 1 >= argc) {
      values_.emplace(a, "");
    } else {
      values_.emplace(a, argv[++i]);
    }
  }
}

std::string Args::str(const std::string& flag, const std::string& def) const {
  auto it = values_.find(flag);
  return it == values_.end() ? def : it->second;
}

long long Args::num(const std::string& flag, long long def) const {
  auto it = values_.find(flag);
  // Base 0 reads the prefix: "0x10" gives 16 and "010" gives 8.
  return it == values_.end() ? def : std::stoll(it->second, nullptr, 0);
}

double Args::real(const std::string& flag, double def) const {
  auto it = values_.find(flag);
  return it == values_.end() ? def : std::stod(it->second);
}

std::vector<std::string> Args::all(const std::string& flag) const {
  std::vector<std::string> out;
  auto [a, b] = values_.equal_range(flag);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

void emit(const nlohmann::json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

static uint64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}
uint64_t mono_ns() { return read_clock(CLOCK_MONOTONIC); }
uint64_t wall_ns() { return read_clock(CLOCK_REALTIME); }

}  // namespace kvq_testrx
