/*
 * Decides which remote addresses may use the API and keeps the operator's approvals on disk. A
 * peer that admit_remote_peer refuses can wait in the pending list until approve_client or
 * deny_client takes it off and files it under allowed or denied. Functions given a
 * SharedAccessList touch the record inside a single access.with call, so the helpers taking a
 * plain AccessList& rely on their caller for the lock. An approval rewrites the whole file through
 * access_list_file_text, and load_access_list reads it back through parse_access_list_text.
 */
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
#include "core/regular_file.h"
#include "core/text.h"

namespace vorn::remote {

namespace {

spdlog::logger& access_log() {
  static auto l = log::get("vorn_ziru::access");
  return *l;
}

// Reads the file, provided it is a regular file that belongs to us and that nobody else
// may write. Missing: none, silently; anything else that cannot be used: none, with a
// warning.
std::optional<std::string> read_trusted_file(const std::string& path) {
  struct stat st {};
  // Only a missing file ends here; after another stat failure the open below still runs and can
  // log its reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) {
    access_log().warn("access: cannot read {}: {}", path, fd.error().plain());
    return std::nullopt;
  }
  // The checks use the open descriptor, so they hold for the very file whose text is read, even if
  // the name is replaced meanwhile. Mode 0644 passes; 0664 has the group write bit and is refused.
  if (::fstat(*fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(*fd);
    access_log().warn("access: ignoring {}: not owned by this user or writable by others", path);
    return std::nullopt;
  }
  auto text = read_to_end(*fd);
  ::close(*fd);
  if (!text) {
    access_log().warn("access: cannot read {}: {}", path, text.error().plain());
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<IpAddr> parse_or_reject(std::string_view ip_text, Error& err) {
  auto ip = parse_ip(ip_text);
  if (!ip) err = Error(fmt::format("invalid IP: {}", ip_text));
  return ip;
}

void remove_pending(AccessList& a, const IpAddr& ip) {
  std::erase_if(a.pending, [&](const PendingClient& p) { return p.ip == ip; });
}

void forget_expired(AccessList& a, AccessClock::time_point now) {
  std::erase_if(a.pending, [&](const PendingClient& p) { return now - p.last_request >= kPendingClientLifetime; });
}

void queue_pending(AccessList& a, const IpAddr& ip, AccessClock::time_point now) {
  // Expired entries go first, so they take up no room and an address returning after its lifetime
  // joins at the end as a new one.
  forget_expired(a, now);
  auto it = std::find_if(a.pending.begin(), a.pending.end(), [&](const PendingClient& p) { return p.ip == ip; });
  if (it != a.pending.end()) {
    // Callers take `now` before they get the lock, so an older request can arrive here last; max
    // keeps it from setting the time back.
    it->last_request = std::max(it->last_request, now);
    return;
  }
  if (a.pending.size() >= kMaxPendingClients) {
    auto stalest = std::min_element(a.pending.begin(), a.pending.end(), [](const auto& x, const auto& y) {
      return x.last_request < y.last_request;
    });
    // Erasing one of 64 makes room for the push below, and the others keep their order of first
    // refusal.
    a.pending.erase(stalest);
  }
  a.pending.push_back({ip, now});
}

// A failed write is only logged: the approval still counts for this run.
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
  // The set merges different spellings of one address, such as ::1 and 0:0:0:0:0:0:0:1.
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

bool admit_remote_peer(SharedAccessList& access, const IpAddr& peer, AccessClock::time_point now) {
  return access.with([&](AccessList& a) {
    if (a.allowed.contains(peer)) return true;
    if (!a.denied.contains(peer)) queue_pending(a, peer, now);
    return false;
  });
}

bool is_approved(SharedAccessList& access, const IpAddr& peer) {
  return access.with([&](const AccessList& a) { return a.allowed.contains(peer); });
}

std::vector<std::string> pending_client_texts(SharedAccessList& access, AccessClock::time_point now) {
  return access.with([now](AccessList& a) {
    forget_expired(a, now);
    std::vector<std::string> out;
    out.reserve(a.pending.size());
    for (const auto& p : a.pending) out.push_back(to_text(p.ip));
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
