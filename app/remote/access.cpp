#include "remote/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace vorn::remote {

namespace {

spdlog::logger& access_log() {
  static auto l = log::get("vorn_ziru::access");
  return *l;
}

// Opens and reads the file, provided it belongs to us and nobody else may write it.
// Missing or unreadable: none, silently.
std::optional<std::string> read_trusted_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    access_log().warn("access: ignoring {}: not owned by this user or writable by others", path);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<IpAddr> parse_or_reject(std::string_view ip_text, Error& err) {
  auto ip = parse_ip(ip_text);
  if (!ip) err = Error(fmt::format("invalid IP: {}", ip_text));
  return ip;
}

void remove_pending(AccessList& a, const IpAddr& ip) { std::erase(a.pending, ip); }

void write_file(const AccessList& a) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(a.file_path).parent_path(), ec);
  if (auto st = replace_file_atomically(a.file_path, access_list_file_text(a.allowed)); !st)
    access_log().error("access: cannot write {}: {}", a.file_path, st.error().plain());
}

}  // namespace

std::set<IpAddr> parse_access_list_text(std::string_view text) {
  // The JSON reader would step over a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text)) return {};
  auto strings = json::from_json<std::vector<std::string>>(text);
  if (!strings) return {};
  std::set<IpAddr> out;
  for (const auto& s : *strings)
    if (auto ip = parse_ip(s)) out.insert(*ip);
  return out;
}

std::string access_list_file_text(const std::set<IpAddr>& allowed) {
  std::vector<std::string> texts;
  texts.reserve(allowed.size());
  for (const auto& ip : allowed) texts.push_back(to_text(ip));
  std::sort(texts.begin(), texts.end());
  return json::to_json(texts, json::Style::pretty);
}

AccessList load_access_list(const std::string& path) {
  AccessList a;
  a.file_path = path;
  if (auto text = read_trusted_file(path)) a.allowed = parse_access_list_text(*text);
  return a;
}

bool admit_remote_peer(SharedAccessList& access, const IpAddr& peer) {
  return access.with([&](AccessList& a) {
    if (a.allowed.contains(peer)) return true;
    if (!a.denied.contains(peer) && a.pending.size() < kMaxPendingClients &&
        std::find(a.pending.begin(), a.pending.end(), peer) == a.pending.end())
      a.pending.push_back(peer);
    return false;
  });
}

bool is_approved(SharedAccessList& access, const IpAddr& peer) {
  return access.with([&](const AccessList& a) { return a.allowed.contains(peer); });
}

std::vector<std::string> pending_client_texts(SharedAccessList& access) {
  return access.with([](AccessList& a) {
    std::vector<std::string> out;
    out.reserve(a.pending.size());
    for (const auto& ip : a.pending) out.push_back(to_text(ip));
    return out;
  });
}

Status approve_client(SharedAccessList& access, std::string_view ip_text) {
  Error err;
  auto ip = parse_or_reject(ip_text, err);
  if (!ip) return err;
  // The file is written under the lock, so concurrent approvals land one after the other
  // and the last file holds the last state.
  access.with([&](AccessList& a) {
    remove_pending(a, *ip);
    a.denied.erase(*ip);
    a.allowed.insert(*ip);
    write_file(a);
  });
  return {};
}

Status deny_client(SharedAccessList& access, std::string_view ip_text) {
  Error err;
  auto ip = parse_or_reject(ip_text, err);
  if (!ip) return err;
  access.with([&](AccessList& a) {
    remove_pending(a, *ip);
    a.denied.insert(*ip);
  });
  return {};
}

}  // namespace vorn::remote
