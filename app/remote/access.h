#pragma once
// Who may use the remote-control API besides the local host: addresses waiting for the
// operator's decision, approved ones (persisted in the access-list file) and denied ones
// (forgotten at exit). One record per process behind a short blocking lock, shared by the
// server's guard and the console's approval commands.
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/locked.h"
#include "remote/address.h"

namespace vorn::remote {

// The operator's list of waiting addresses stays short enough to read: an address that
// has not asked for this long is forgotten, and a newcomer to a full list pushes out the
// one that asked longest ago. A scan of the network therefore cannot grow the list, nor
// keep a genuine new controller out of it for more than a minute.
inline constexpr std::size_t kMaxPendingClients = 64;
inline constexpr std::chrono::seconds kPendingClientLifetime{60};

using AccessClock = std::chrono::steady_clock;

struct PendingClient {
  IpAddr ip;
  AccessClock::time_point last_request;
};

struct AccessList {
  std::vector<PendingClient> pending;  // first refusal order, each address once
  std::set<IpAddr> allowed;     // persisted
  std::set<IpAddr> denied;      // this run only
  std::string file_path;        // where approvals are written
};

using SharedAccessList = Locked<AccessList>;

// The allowed set of a file text: a JSON array of strings, only white space after it.
// Strings that are not addresses are skipped; anything else malformed gives nothing.
std::set<IpAddr> parse_access_list_text(std::string_view text);
// The file's text: the sorted address texts, pretty-printed, no final line end.
std::string access_list_file_text(const std::set<IpAddr>& allowed);

// Reads the file at `path` once. A missing, unreadable or malformed file starts the run
// with nobody approved, silently. A file that another user owns or may write is ignored
// with a warning: it could have been planted to admit someone.
AccessList load_access_list(const std::string& path);

// The guard's decision for a peer that is not the local host: true when approved. A
// refused address that was not denied joins the pending list (or, already waiting, has
// its time renewed). `now` is the request's time.
bool admit_remote_peer(SharedAccessList& access, const IpAddr& peer, AccessClock::time_point now = AccessClock::now());

// Whether the operator approved the address (nothing else changes).
bool is_approved(SharedAccessList& access, const IpAddr& peer);

// The console's operations. An invalid text fails with "invalid IP: {text}".
// The waiting addresses that asked within the lifetime, in the order of their first
// refusal.
std::vector<std::string> pending_client_texts(SharedAccessList& access, AccessClock::time_point now = AccessClock::now());
Status approve_client(SharedAccessList& access, std::string_view ip_text);
Status deny_client(SharedAccessList& access, std::string_view ip_text);

}  // namespace vorn::remote
