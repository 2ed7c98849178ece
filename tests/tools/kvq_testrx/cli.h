#pragma once
// Flag parsing and JSON-line output shared by the kvq test tools.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvq_testrx {

// "--flag value" pairs and bare "--switch" words after an optional sub-command.
class Args {
 public:
  Args(int argc, char** argv, const std::vector<std::string>& switches);
  const std::string& command() const { return command_; }
  bool has(const std::string& flag) const { return values_.count(flag) > 0; }
  std::string str(const std::string& flag, const std::string& def = "") const;
  long long num(const std::string& flag, long long def) const;
  double real(const std::string& flag, double def) const;
  std::vector<std::string> all(const std::string& flag) const;

 private:
  std::string command_;
  std::multimap<std::string, std::string> values_;
};

// Writes one JSON object as a line on standard output and flushes it.
void emit(const nlohmann::json& j);

// Monotonic and wall clocks in ns.
uint64_t mono_ns();
uint64_t wall_ns();

}  // namespace kvq_testrx
