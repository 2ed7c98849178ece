// kvq-probe: a strict kvq receiver for tests. Prints one JSON object per line; with
// --strict, the first violation is printed as {"type":"violation",...} and ends it with 1.
//
//   kvq-probe discover [--timeout S] [--name N] [--strict]
//   kvq-probe join  (--ctrl P | --name N) [--bind IP] [--bad-token | --validate-by-keepalive | --no-validate]
//                   [--keepalive-ms K] [--echo-age-us U] [--notice TEXT] [--shm] [--duration S]
//   kvq-probe recv  (as join) [--frames N] [--audio N] [--drop frag=K@every|one-per-group|parity-all]
//                   [--fec G] [--dump FILE] [--rcvbuf BYTES (32 MiB)] [--wait-bye] [--quiet-packets]
//                   [--batched]
//   kvq-probe junk  (--ctrl P | --name N) [--every-ms K] [--duration S]
//   kvq-probe shm   --name N [--register] [--frames N] [--until-closed] [--duration S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kvq/proto.h"
#include "kvq/shm.h"
#include "kvq_testrx/cli.h"
#include "kvq_testrx/session.h"
#include "kvq_testrx/testrx.h"

using namespace kvq_testrx;
using nlohmann::json;

namespace {

// Runs one subcommand chosen by name in main, where an exception ends up as an error line and exit
// status 2. Discovery and the lookup of a sender by name share listen_announces, which parses and
// checks announce datagrams and hands the matching ones to a callback. The join and recv commands
// turn flags into SessionOptions and drive a Session until a deadline or a stop condition; junk
// sends raw datagrams, and shm follows a shared memory ring. Broken protocol rules go through
// violation(), which reads the global strict flag, so main sets that flag before it starts a
// command.
struct Options {
  bool strict = false;
};
Options g_opts;

// Exit status 2 keeps a probe that could not do its work apart from a strict violation, which ends
// with 1.
[[noreturn]] void fail(const std::string& why) {
  emit(json{{"type", "error"}, {"reason", why}});
  std::exit(2);
}

// The two fields are set last, so they replace fields of the same name in `extra`: cmd_shm passes
// its whole header object, and its type "shm_header" becomes "violation". Without --strict this
// returns, so callers must be able to go on after it.
void violation(const std::string& reason, json extra = json::object()) {
  extra["type"] = "violation";
  extra["reason"] = reason;
  emit(extra);
  if (g_opts.strict) std::exit(1);
}

std::string peer_text(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + strerror(errno));
  return fd;
}

// Waits up to `deadline_mono` for one datagram; false on time-out.
bool recv_until(int fd, uint64_t deadline_mono, std::vector<uint8_t>& buf, sockaddr_in& from) {
  for (;;) {
    uint64_t now = mono_ns();
    if (now >= deadline_mono) return false;
    pollfd p{fd, POLLIN, 0};
    // Rounds up to whole milliseconds. With 0.4 ms left, (400,000 + 999,999) / 1,000,000 gives 1;
    // rounding down would give 0 and make the loop spin until the deadline.
    int ms = static_cast<int>((deadline_mono - now + 999'999) / 1'000'000);
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // Time-outs and poll errors both go back to the top, where the clock alone decides whether to
    // give up.
    if (r <= 0) continue;
    // 65536 bytes is more than a UDP datagram can carry, so none is cut short. The buffer is then
    // shrunk to what arrived, which is nothing at all for an empty datagram.
    buf.resize(65536);
    socklen_t len = sizeof from;
    // Linux can report a socket readable and then drop the datagram, for instance on a bad
    // checksum. MSG_DONTWAIT keeps the read from blocking past the deadline in that case.
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    buf.resize(static_cast<size_t>(n));
    return true;
  }
}

// Returns a bound socket that has joined the group; the caller closes it.
int announce_listener() {
  int fd = udp_socket();
  int one = 1;
  // Both options must be set before bind. They let several listeners on one machine share the
  // announce port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(vorn::kvq::kAnnouncePort);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(std::string("bind announce port: ") + strerror(errno));
  ip_mreq m{};
  inet_pton(AF_INET, vorn::kvq::kAnnounceGroup, &m.imr_multiaddr);
  // INADDR_ANY leaves the choice of the multicast interface to the kernel.
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    fail(std::string("join announce group: ") + strerror(errno));
  return fd;
}

// Listens on the announce group; `on_announce` returns true to stop listening.
void listen_announces(uint64_t deadline, const std::string& name_filter,
                      const std::function<bool(const Announce&, const sockaddr_in&)>& on_announce) {
  int fd = announce_listener();
  std::vector<uint8_t> buf;
  sockaddr_in from{};
  // One checker for each address and port, made at its first valid announce, so that packets of
  // two senders are not judged as one stream.
  std::map<std::string, StreamChecker> per_sender;
  while (recv_until(fd, deadline, buf, from)) {
    Parsed p = parse(buf);
    if (!p.ok()) {
      violation(p.violation, {{"from", peer_text(from)}, {"size", buf.size()}});
      continue;
    }
    auto* a = std::get_if<Announce>(&*p.packet);
    if (!a) {
      violation("non-announce packet on the announce group", {{"from", peer_text(from)}});
      continue;
    }
    // The check comes before the name filter, so a violation by a sender that was not asked for is
    // reported too, and under --strict it ends the run. Otherwise the announce is still passed on.
    std::string why = per_sender[peer_text(from)].check(*p.packet);
    if (!why.empty()) violation(why, {{"from", peer_text(from)}});
    if (!name_filter.empty() && a->name != name_filter) continue;
    if (on_announce(*a, from)) break;
  }
  close(fd);
}

int cmd_discover(const Args& args) {
  uint64_t deadline = mono_ns() + static_cast<uint64_t>(args.real("--timeout", 2.0) * 1e9);
  // The callback returns false each time, so listening goes on to the deadline and a sender that
  // announces repeatedly is printed repeatedly.
  listen_announces(deadline, args.str("--name"), [](const Announce& a, const sockaddr_in& from) {
    json j = to_json(Packet{a});
    j["from"] = peer_text(from);
    j["rx_wall_ns"] = wall_ns();
    emit(j);
    return false;
  });
  return 0;
}

// The sender's control port: --ctrl, or the announce of --name (waiting up to 3 s).
uint16_t resolve_ctrl(const Args& args) {
  // A given port is used as it is, without listening for announces.
  if (args.has("--ctrl")) return static_cast<uint16_t>(args.num("--ctrl", 0));
  const std::string name = args.str("--name");
  if (name.empty()) fail("--ctrl or --name is needed");
  // Zero stands for "no announce seen", which is tested after the wait. The callback returns true,
  // so the first announce with that name wins.
  uint16_t port = 0;
  listen_announces(mono_ns() + 3'000'000'000ull, name, [&](const Announce& a, const sockaddr_in&) {
    port = a.ctrl_port;
    return true;
  });
  if (!port) fail("no announce for '" + name + "'");
  return port;
}

SessionOptions session_options(const Args& args) {
  SessionOptions o;
  // With --name this can block for up to three seconds, or end the process if no announce comes.
  o.ctrl_port = resolve_ctrl(args);
  if (args.has("--bind")) o.bind_ip = args.str("--bind");
  // The three flags are tested in turn and a later one overrides an earlier one: --bad-token
  // together with --no-validate gives Validate::Never.
  if (args.has("--bad-token")) o.validate = Validate::BadToken;
  if (args.has("--validate-by-keepalive")) o.validate = Validate::ByKeepalive;
  if (args.has("--no-validate")) o.validate = Validate::Never;
  o.shm = args.has("--shm");
  o.keepalive_ms = static_cast<int>(args.num("--keepalive-ms", 1000));
  o.rejoin_ms = static_cast<int>(args.num("--rejoin-ms", 400));
  // Set only when the flag is present, so that otherwise the default of SessionOptions stays in
  // force.
  if (args.has("--echo-age-us")) o.echo_age_us = static_cast<uint32_t>(args.num("--echo-age-us", 0));
  if (args.has("--notice")) o.notice = args.str("--notice");
  o.drop = DropSpec::parse(args.str("--drop"));
  o.fec = static_cast<uint8_t>(args.num("--fec", 4));
  // A probe on a busy machine may not run for a few frames: a 1080p frame is some two
  // thousand datagrams, and the kernel's default buffer holds a tenth of one, so what it
  // missed then would read as the sender's loss. 0 keeps the kernel's default.
  o.rcvbuf = static_cast<int>(args.num("--rcvbuf", 32 << 20));
  o.dump_path = args.str("--dump");
  o.print_packets = args.has("--print-packets");
  o.batched = args.has("--batched");
  return o;
}

Session::Fail violation_sink() {
  return [](const std::string& why, json extra) { violation(why, std::move(extra)); };
}

int cmd_join(const Args& args) {
  Session s(session_options(args), emit, violation_sink());
  emit(json{{"type", "joining"}, {"local_port", s.local_port()}});
  // The stop condition is never true, so a join lasts for the whole --duration.
  s.run(mono_ns() + static_cast<uint64_t>(args.real("--duration", 2.0) * 1e9), [](const Session&) { return false; });
  emit(s.summary());
  return 0;
}

int cmd_recv(const Args& args) {
  SessionOptions o = session_options(args);
  o.reassemble = true;
  Session s(o, emit, violation_sink());
  emit(json{{"type", "joining"}, {"local_port", s.local_port()}});
  const size_t frames = static_cast<size_t>(args.num("--frames", 0));
  const size_t audio = static_cast<size_t>(args.num("--audio", 0));
  const bool wait_bye = args.has("--wait-bye");
  // A target that was not given is 0 and already met. Without this flag a run with no targets
  // would satisfy the condition at once; with it, such a run goes on to the deadline.
  const bool any_target = frames || audio || wait_bye;
  // All given targets must be met together: --frames 10 --wait-bye stops once ten frames are in
  // and the bye was seen. Reaching the deadline first also returns 0, so the summary has to be
  // read to tell the two apart.
  s.run(mono_ns() + static_cast<uint64_t>(args.real("--duration", 10.0) * 1e9), [&](const Session& x) {
    return any_target && x.frames() >= frames && x.audio_chunks() >= audio && (!wait_bye || x.bye_seen());
  });
  emit(s.summary());
  return 0;
}

// Datagrams no sender should act on, fired at its control port.
int cmd_junk(const Args& args) {
  const uint16_t port = resolve_ctrl(args);
  int fd = udp_socket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::vector<uint8_t>> junk;
  auto header = [](uint8_t type) {
    std::vector<uint8_t> d(12);
    vorn::kvq::write_header(d.data(), static_cast<vorn::kvq::KvqPacketType>(type), 0);
    return d;
  };
  junk.push_back(std::vector<uint8_t>(header(2).begin(), header(2).begin() + 11));  // 11 bytes
  junk.push_back({'K', 'V', 'Q', 2, 2, 4, 0, 0, 0, 0, 0, 0});                       // version 2
  junk.push_back(header(7));                                                        // unknown type
  auto notice = header(49);
  notice.push_back(200);  // claims 200 text bytes, has 3
  notice.insert(notice.end(), {'a', 'b', 'c'});
  junk.push_back(notice);
  auto echo = header(50);
  echo.resize(19, 0);  // one byte short
  junk.push_back(echo);
  junk.push_back(std::vector<uint8_t>(600, 0xEE));
  const uint64_t end = mono_ns() + static_cast<uint64_t>(args.real("--duration", 2.0) * 1e9);
  const auto every = std::chrono::milliseconds(args.num("--every-ms", 10));
  size_t sent = 0;
  while (mono_ns() < end) {
    // Goes round the list: with its six datagrams, number 6 is the first one again. At the default
    // 10 ms each is repeated about every 60 ms.
    auto& d = junk[sent % junk.size()];
    // The result is not read, so `sent` counts attempts and not deliveries.
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++sent;
    std::this_thread::sleep_for(every);
  }
  close(fd);
  emit(json{{"type", "junk_done"}, {"sent", sent}});
  return 0;
}

// Maps the ring of --name read-only and follows it.
int cmd_shm(const Args& args) {
  namespace kvq = vorn::kvq;
  const std::string name = args.str("--name");
  const std::string region = kvq::shm_region_name(name);
  const std::string sem_name = region + "-sem";
  int fd = shm_open(region.c_str(), O_RDONLY, 0);
  if (fd < 0) fail("shm_open " + region + ": " + strerror(errno));
  struct stat st {};
  fstat(fd, &st);
  // Tested before mapping, because the header fields are read without further length checks.
  if (st.st_size < static_cast<off_t>(kvq::kShmHeaderSize)) fail("region shorter than its header");
  const size_t size = static_cast<size_t>(st.st_size);
  auto* m = static_cast<const uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (m == MAP_FAILED) fail("mmap");
  // With no creation flag this opens only a semaphore that exists already, and fails otherwise.
  sem_t* sem = sem_open(sem_name.c_str(), 0);
  if (sem == SEM_FAILED) fail("sem_open " + sem_name + ": " + strerror(errno));
  using kvq::get_u16;
  using kvq::get_u32;
  using kvq::get_u64;
  // Reads the fields from the live mapping when called, so the result shows the ring at that
  // moment. The name takes up to 64 bytes and may fill them without a terminator, hence strnlen.
  auto header = [&] {
    const char* nm = reinterpret_cast<const char*>(m + 48);
    return json{{"type", "shm_header"},
                {"region", region},
                {"size", size},
                {"mode", fmt::format("{:o}", st.st_mode & 0777)},
                {"magic", fmt::format("0x{:08X}", get_u32(m))},
                {"version", get_u32(m + 4)},
                {"width", get_u16(m + 8)},
                {"height", get_u16(m + 10)},
                {"fps_num", get_u32(m + 12)},
                {"fps_den", get_u32(m + 16)},
                {"fixed", m[20]},
                {"audio_only", m[21]},
                {"sample_rate", get_u16(m + 22)},
                {"channels", m[24]},
                {"ready", m[25]},
                {"closed", m[26]},
                {"slot_size", get_u32(m + 28)},
                {"frames_written", get_u32(m + 32)},
                {"last_write", get_u64(m + 40)},
                {"name", std::string(nm, strnlen(nm, 64))}};
  };
  json h = header();
  emit(h);
  if (get_u32(m) != kvq::kShmMagic || get_u32(m + 4) != kvq::kShmVersion) violation("bad ring header", h);
  // Read once and kept, so the size check and the slot addresses below use the same value.
  const uint32_t slot_size = get_u32(m + 28);
  if (size != kvq::kShmHeaderSize + kvq::kShmSlots * (kvq::kShmSlotHeaderSize + slot_size))
    violation("region size does not match slot_size", h);

  // Stays null without --register, and the loop then skips its session work.
  std::unique_ptr<Session> reg;
  if (args.has("--register")) {
    SessionOptions o;
    o.ctrl_port = resolve_ctrl(args);
  if (args.has("--bind")) o.bind_ip = args.str("--bind");
    o.shm = true;
    if (args.has("--notice")) o.notice = args.str("--notice");
    if (args.has("--echo-age-us")) o.echo_age_us = static_cast<uint32_t>(args.num("--echo-age-us", 0));
    reg = std::make_unique<Session>(o, emit, violation_sink());
    // The session gets 50 ms of running time before the ring is followed; the loop runs it again
    // for 1 ms about once a second.
    reg->run(mono_ns() + 50'000'000, [](const Session&) { return false; });
  }
  const size_t want = static_cast<size_t>(args.num("--frames", 0));
  const bool until_closed = args.has("--until-closed");
  const uint64_t end = mono_ns() + static_cast<uint64_t>(args.real("--duration", 2.0) * 1e9);
  size_t frames = 0;
  uint64_t next_keepalive = mono_ns() + 1'000'000'000;
  while ((want == 0 || frames < want) && mono_ns() < end) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 100'000'000;
    // sem_timedwait takes an absolute wall clock time and rejects nanoseconds of a full second or
    // more, so the excess is carried: 0.95 s plus 0.1 s becomes 0.05 s of the next second.
    if (ts.tv_nsec >= 1'000'000'000) ts.tv_sec++, ts.tv_nsec -= 1'000'000'000;
    if (reg && mono_ns() >= next_keepalive) {
      reg->run(mono_ns() + 1'000'000, [](const Session&) { return false; });
      next_keepalive = mono_ns() + 1'000'000'000;
    }
    // A time-out is no error here. The wait of at most 100 ms lets the deadline and the session's
    // turn be checked even when no frame comes.
    if (sem_timedwait(sem, &ts) != 0) continue;
    const uint32_t n = get_u32(m + 32);
    if (m[26] == 1) {
      emit(json{{"type", "shm_closed"}, {"closed", m[26]}, {"last_write", get_u64(m + 40)}, {"frames_written", n}});
      if (until_closed) break;
      // Without --until-closed a closed ring is reported at each wake and the loop goes on to its
      // deadline.
      continue;
    }
    if (n == 0) continue;
    // The count is one ahead of the newest frame's number, so a count of 1 means slot 0; the zero
    // count is skipped above as it would wrap. Each wake reads the newest frame and not the next
    // unread one, so a slow reader can miss frames or print one twice.
    const uint32_t slot = (n - 1) % kvq::kShmSlots;
    const uint8_t* s = m + kvq::kShmHeaderSize + size_t{slot} * (kvq::kShmSlotHeaderSize + slot_size);
    const uint32_t seq = get_u32(s + 8), len = get_u32(s + 12);
    if (len > slot_size) violation("slot length above slot_size", json{{"length", len}});
    // The copy is limited to the slot even when the length field claims more, since violation()
    // returns without --strict.
    std::vector<uint8_t> data(s + kvq::kShmSlotHeaderSize, s + kvq::kShmSlotHeaderSize + std::min(len, slot_size));
    // True when the slot holds the frame the count promised and its number reads the same after
    // the copy. A false value is printed with the frame and is not a violation.
    const bool fresh = get_u32(s + 8) == seq && seq == n - 1;
    emit(json{{"type", "shm_frame"},
              {"seq", seq},
              {"frames_written", n},
              {"pts", get_u64(s)},
              {"kind", s[16]},
              {"length", len},
              {"write_time", get_u64(s + 24)},
              {"fresh", fresh},
              {"fnv64", hex64(fnv1a64(data))}});
    ++frames;
  }
  emit(json{{"type", "shm_done"}, {"frames", frames}, {"closed", m[26]}, {"last_write", get_u64(m + 40)}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args(argc, argv,
              {"--strict", "--bad-token", "--validate-by-keepalive", "--no-validate", "--shm", "--register",
               "--until-closed", "--wait-bye", "--print-packets", "--batched"});
    g_opts.strict = args.has("--strict");
    const std::map<std::string, std::function<int(const Args&)>> commands = {
        {"discover", cmd_discover}, {"join", cmd_join}, {"recv", cmd_recv},
        {"junk", cmd_junk},         {"shm", cmd_shm},
    };
    auto it = commands.find(args.command());
    // fail() does not return, so the end iterator is not used below.
    if (it == commands.end()) fail("unknown command '" + args.command() + "'");
    return it->second(args);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
