#pragma once
// The tests' one scratch folder: a fresh, uniquely named folder under /tmp, removed with its
// content when the owner goes.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace vorn::testing {

class TempDir {
 public:
  // `prefix` names the folder after its suite, which helps when one is found left behind.
  explicit TempDir(const std::string& prefix = "vorn-test") {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // A forked child that runs destructors on its way out must not take the parent's folder.
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `rel` inside, as text, for cases that build command lines and messages.
  std::string str(const std::string& rel) const { return (path_ / rel).string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

}  // namespace vorn::testing
