/*
 * Learns a receiver's address from multicast announcements and keeps it posted about the running
 * title. The listener stores a checked URL in a shared cell; a start reads that cell, raises the
 * generation counter and spawns an update task that owns the new value. A later start or stop
 * raises the counter again, which makes the older task end by itself at its next wake-up. Every
 * post, clears included, passes through a mailbox per URL, so a receiver gets them one at a time.
 * The mailbox map has its own mutex, which is not held while a post is awaited.
 */
#include "outbound/titler.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_write.h"
#include "core/log.h"
#include "outbound/http_client.h"

namespace vorn::outbound {
namespace {

namespace asio = boost::asio;

spdlog::logger& titler_log() {
  static auto l = log::get("vorn_ziru::titler");
  return *l;
}

// Takes the error number as an argument, so callers can save errno before another call changes it.
std::string os_error_text(int err) { return Error::from_errno(err).plain(); }

// Real receivers sit on the local network, on the link their announcement came in on. A
// source taken from anywhere else (another interface's subnet, beyond a router) would let
// whoever reaches UDP 9877 send the titles and the sender identity to any address they
// like. What arrives on the loopback interface comes from this host: its own addresses.
bool from_arrival_link(const in_addr& source, unsigned arrival_ifindex) {
  // Host byte order lets the shifts and masks below work on the address as a number.
  const std::uint32_t a = ntohl(source.s_addr);
  if (a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE || arrival_ifindex == 0) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool on_link = false, own = false, via_loopback = false;
  // The list has one entry per address, so an interface with two subnets is visited twice and
  // either may match.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto mine = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    // Collected before the index filter, because this host's own address usually belongs to
    // another interface than the loopback one the datagram came in on.
    own = own || mine == a;
    if (::if_nametoindex(i->ifa_name) != arrival_ifindex) continue;
    via_loopback = via_loopback || (i->ifa_flags & IFF_LOOPBACK);
    if ((i->ifa_flags & IFF_POINTOPOINT) && i->ifa_dstaddr &&
        ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_dstaddr)->sin_addr.s_addr) == a) {
      on_link = true;
    } else if (i->ifa_netmask) {
      const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      on_link = on_link || (a & mask) == (mine & mask);
    }
  }
  ::freeifaddrs(list);
  return on_link || (via_loopback && own);
}

// One datagram waiting on the socket, with the interface it came in on. None when nothing
// (more) waits; a receive error counts as nothing.
struct Datagram {
  std::size_t size = 0;
  in_addr source{};
  unsigned ifindex = 0;
};
std::optional<Datagram> receive_datagram(int fd, std::span<char> buf) {
  for (;;) {
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    // The kernel writes cmsghdr records into this buffer, so it needs their alignment as well as
    // room for one in_pktinfo.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    // A signal interrupted the call before anything was read, so the datagram may still be
    // waiting.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    Datagram d;
    d.size = static_cast<std::size_t>(n);
    d.source = from.sin_addr;
    // Zero is a source that from_arrival_link refuses. Likewise ifindex stays 0 when no IP_PKTINFO
    // record is found, and the announcement is then ignored.
    if (from.sin_family != AF_INET) d.source.s_addr = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    return d;
  }
}

void end_running_title(const TitlerCells& cells, std::string sender_id) {
  // Raised even when no receiver is known, so the running task ends in any case. That task is not
  // cancelled: it notices the change after its current post and sleep.
  cells.generation->fetch_add(1);
  if (auto url = cells.url->get()) rt::spawn(titler_clear(std::move(*url), std::move(sender_id)));
}

}  // namespace

std::optional<std::string> announced_receiver(std::string_view datagram, const in_addr& source,
                                              unsigned arrival_ifindex) {
  // A longer datagram is cut here, which normally leaves broken JSON. Parsing with exceptions off
  // then yields a discarded value, which is not an object.
  datagram = datagram.substr(0, kAnnouncementMax);
  const auto msg = nlohmann::json::parse(datagram.begin(), datagram.end(), nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  const auto service = msg.find("service");
  if (service == msg.end() || !service->is_string() || service->get_ref<const std::string&>() != "stream-titler-receiver") {
    return std::nullopt;
  }
  const auto port = msg.find("port");
  if (port == msg.end() || !port->is_number_integer()) return std::nullopt;
  if (!port->is_number_unsigned()) return std::nullopt;  // negative
  // Read at full width before the range check: narrowed to 16 bits first, 65616 would wrap to 80
  // and pass.
  const auto number = port->get<std::uint64_t>();
  if (number < 1 || number > 65535) return std::nullopt;
  // Reached only by well-formed announcements, so other datagrams cost no walk over the
  // interfaces.
  if (!from_arrival_link(source, arrival_ifindex)) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &source, ip, sizeof ip)) return std::nullopt;
  return fmt::format("http://{}:{}/metadata", ip, number);
}

rt::Task<void> titler_listener_task(std::shared_ptr<TitlerUrlCell> url_cell) {
  auto& log = titler_log();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log.warn("titler: bind {} failed: {}", kTitlerPort, os_error_text(errno));
    co_return;
  }
  const int one = 1;
  const int zero = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kTitlerPort);
  // Each datagram then tells the interface it came in on.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    log.warn("titler: bind {} failed: {}", kTitlerPort, os_error_text(err));
    co_return;
  }
  // Only the group joined here, not every group some other socket of the process joined.
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);

  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Once this succeeds the socket object owns fd and closes it on every later return; until then
  // each failure path has to close it itself.
  socket.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    log.warn("titler: async socket failed: {}", ec.message());
    co_return;
  }
  ip_mreq join{};
  ::inet_pton(AF_INET, kTitlerGroup, &join.imr_multiaddr);
  // Leaves the choice of interface for the group to the kernel.
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    log.warn("titler: multicast join failed: {}", os_error_text(errno));
    co_return;
  }

  std::array<char, kAnnouncementMax> buf{};
  for (;;) {
    ec = {};
    // Waits for readiness only; the read itself goes through recvmsg, which also delivers the
    // arrival interface.
    co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) continue;
    // Empties the socket before waiting again, so of several queued announcements the last
    // acceptable one stays in the cell.
    while (auto d = receive_datagram(socket.native_handle(), buf)) {
      auto url = announced_receiver(std::string_view(buf.data(), d->size), d->source, d->ifindex);
      if (!url) continue;
      // Receivers may repeat their announcement; only a different URL is stored and logged.
      const bool changed = url_cell->with([&](std::optional<std::string>& current) {
        if (current == *url) return false;
        current = *url;
        return true;
      });
      if (changed) log.info("titler: receiver at {}", *url);
    }
  }
}

std::string title_update_json(std::string_view sender_id, std::string_view title, double position_secs,
                              double duration_secs) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("duration_sec", duration_secs);
  w.field("position_sec", position_secs);
  w.field("sender_id", sender_id);
  w.field("title", title);
  w.end_object();
  return out;
}

namespace {

// One receiver's posts: the one on its way and the newest waiting behind it. A post that
// finds one waiting takes its place, so a receiver that hangs holds two posts at most and
// the newest title is the next it gets.
struct TitlerMailbox {
  // The caller of post_to_titler waits on the other end of `done`: a sent item and a dropped
  // sender both end its wait.
  struct Post {
    std::string body;
    Sender<Unit> done;  // dropped unsent when the post is replaced
  };
  // An entry exists in the map only while a deliver_titler_posts task serves its URL, and that
  // task erases it.
  bool busy = false;
  std::optional<Post> waiting;
};

std::mutex mailboxes_mu;
// Allocated once and never destroyed, so tasks still running at process exit do not touch a dead
// map.
std::map<std::string, TitlerMailbox>& mailboxes() {
  static auto* m = new std::map<std::string, TitlerMailbox>;
  return *m;
}

rt::Task<void> deliver_titler_posts(std::string url, TitlerMailbox::Post post) {
  for (;;) {
    auto request = titler_http_client().post(url, "application/json", std::move(post.body));
    const Result<int> sent = co_await std::move(request);
    if (!sent) titler_log().warn("titler: POST {} failed: {}", redact_url(url), sent.error().plain());
    // Signals completion after a failure too; the caller is not told which it was.
    post.done.try_send(Unit{});
    // Taken after the await, so no lock is held across a suspension. Looking for a waiting post
    // and erasing the entry share this lock: a new post either is seen here or finds no entry and
    // starts its own delivery.
    std::lock_guard lock(mailboxes_mu);
    auto it = mailboxes().find(url);
    if (!it->second.waiting) {
      mailboxes().erase(it);
      co_return;
    }
    // Emptying the slot lets the next post wait there while this one is on its way.
    post = std::move(*std::exchange(it->second.waiting, std::nullopt));
  }
}

}  // namespace

rt::Task<void> post_to_titler(std::string url, std::string sender_id, std::string title, double position_secs,
                              double duration_secs) {
  // Room for one item lets the delivering task signal without waiting.
  auto [done, delivered] = bounded_channel<Unit>(1);
  TitlerMailbox::Post post{title_update_json(sender_id, title, position_secs, duration_secs), std::move(done)};
  {
    std::lock_guard lock(mailboxes_mu);
    TitlerMailbox& box = mailboxes()[url];
    if (box.busy) {
      // With A on its way and B waiting, C destroys B along with its sender, so B's caller resumes
      // and C goes out after A.
      box.waiting = std::move(post);  // a post still waiting gives way: its caller returns
    } else {
      // Set under the lock before the task is spawned, so a second post for the same URL queues
      // rather than starting another delivery.
      box.busy = true;
      rt::spawn(deliver_titler_posts(url, std::move(post)));
    }
  }
  auto wait = delivered.async_recv();
  (void)co_await std::move(wait);
}

// Queues behind a post already on its way and replaces a waiting title, so an older title in the
// mailbox cannot arrive after the clear.
rt::Task<void> titler_clear(std::string url, std::string sender_id) {
  auto post = post_to_titler(std::move(url), std::move(sender_id), "", 0.0, 0.0);
  co_await std::move(post);
}

rt::Task<void> titler_update_task(TitleRun run, TitlerTiming timing) {
  double position = run.start_secs;
  for (;;) {
    auto post = post_to_titler(run.url, run.sender_id, run.title, position, run.duration_secs);
    co_await std::move(post);
    if (!co_await rt::sleep_for(timing.period)) co_return;
    // Comes before the time check, so a replaced run ends without clearing the title that took
    // over.
    if (run.generation->load() != run.owned_generation) co_return;
    const double elapsed = std::max(0.0, std::chrono::duration<double>(timing.now() - run.started).count());
    // For a start at 10 and an out point at 60, 50 s remain: a wake-up at 48 s posts position 58,
    // one at 50 s or later clears.
    if (elapsed >= run.remaining_secs) {
      auto clear = titler_clear(run.url, run.sender_id);
      co_await std::move(clear);
      co_return;
    }
    const double sum = run.start_secs + elapsed;
    // When one value is NaN the other is posted, so an unusable start gives the duration as
    // position.
    if (std::isnan(sum)) {
      position = run.duration_secs;
    } else if (std::isnan(run.duration_secs)) {
      position = sum;
    } else {
      position = std::min(sum, run.duration_secs);
    }
  }
}

void titler_start(const TitlerCells& cells, std::string sender_id, TitleStart start, const TitlerTiming& timing) {
  // Written as a negated comparison so that NaN is refused too; exactly 30 s gets no title. Both
  // early returns leave the clip cell and the counter untouched.
  if (!start.duration_secs || !(*start.duration_secs > kTitledClipMinSecs)) return;
  auto url = cells.url->get();
  if (!url) return;
  if (start.record_clip) cells.clip->set(start.clip_id);
  TitleRun run;
  // fetch_add returns the old value: from 7 the counter goes to 8 and this run owns 8, while the
  // run that owned 7 ends.
  run.owned_generation = cells.generation->fetch_add(1) + 1;
  run.generation = cells.generation;
  run.url = std::move(*url);
  run.sender_id = std::move(sender_id);
  run.title = std::move(start.title);
  run.start_secs = start.start_secs;
  run.duration_secs = *start.duration_secs;
  // Starting at 20 with an out point of 90 leaves 70 s; without one, a 120 s clip leaves 100 s.
  // Zero or less clears at the first wake-up.
  run.remaining_secs = start.end_secs.value_or(*start.duration_secs) - start.start_secs;
  run.started = timing.now();
  rt::spawn(titler_update_task(std::move(run), timing));
}

void titler_stop(const TitlerCells& cells, std::string sender_id) {
  // Emptied whichever clip it names, and even when no receiver is known.
  cells.clip->set(std::nullopt);
  end_running_title(cells, std::move(sender_id));
}

bool titler_stop_clip(const TitlerCells& cells, std::string sender_id, std::string_view clip_id) {
  // Comparing and emptying happen in one `with` call, so a second stop of the same clip finds the
  // cell empty, returns false and posts no further clear.
  const bool was_titled = cells.clip->with([&](std::optional<std::string>& clip) {
    if (!clip || *clip != clip_id) return false;
    clip.reset();
    return true;
  });
  if (was_titled) end_running_title(cells, std::move(sender_id));
  return was_titled;
}

HttpClient& titler_http_client() {
  // Never destroyed, so a post still running on a blocking thread at process exit keeps a valid
  // client.
  static auto* client = new HttpClient(HttpClientConfig{.connect_timeout = kTitlerPostTimeout,
                                                        .total_timeout = kTitlerPostTimeout});
  return *client;
}

}  // namespace vorn::outbound
