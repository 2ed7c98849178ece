// The only translation unit of the remote-control server that sees the HTTP library.
#include "remote/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "core/panic.h"
#include "remote/routes.h"
#include "remote/ws.h"

namespace vorn::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// After an error answer the client may still be sending its request; reading that for a
// short while lets the answer reach it before the close turns into a reset.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kErrorWriteTimeout{5};

using WireRequest = bhttp::request<bhttp::string_body>;
using WireResponse = bhttp::response<bhttp::string_body>;

// Who holds the server's connection places. A connection is booked when it is accepted,
// by the kind of its peer at that moment.
struct ConnectionBook {
  std::mutex mu;
  std::size_t total = 0;
  std::map<IpAddr, std::size_t> per_address;  // peers other than the local host
  std::size_t busy_answers = 0;               // 503 answers under way
};

enum class PeerKind { loopback, approved, unapproved };

// Holds one connection place while a connection is served.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionBook> book, IpAddr peer, bool remote)
      : book_(std::move(book)), peer_(peer), remote_(remote) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    std::lock_guard lock(book_->mu);
    --book_->total;
    if (!remote_) return;
    auto it = book_->per_address.find(peer_);
    if (it != book_->per_address.end() && --it->second == 0) book_->per_address.erase(it);
  }

 private:
  std::shared_ptr<ConnectionBook> book_;
  IpAddr peer_;
  bool remote_;
};

enum class Refusal { none, server_full, address_full };

struct Booking {
  std::unique_ptr<ConnectionSlot> slot;  // null when refused
  Refusal refusal = Refusal::none;
};

// A place for a new connection, or the reason there is none: the server is full (or only
// the reserved places are left and the peer waits for approval), or the peer holds its
// share already.
Booking book_connection(const std::shared_ptr<ConnectionBook>& book, const IpAddr& peer, PeerKind kind,
                        const ServerLimits& limits) {
  const bool remote = kind != PeerKind::loopback;
  std::lock_guard lock(book->mu);
  if (book->total >= limits.max_connections) return {nullptr, Refusal::server_full};
  if (kind == PeerKind::unapproved &&
      book->total + std::min(limits.reserved_connections, limits.max_connections) >= limits.max_connections)
    return {nullptr, Refusal::server_full};
  if (remote) {
    std::size_t& held = book->per_address[peer];
    if (held >= limits.max_per_address) {
      if (held == 0) book->per_address.erase(peer);
      return {nullptr, Refusal::address_full};
    }
    ++held;
  }
  ++book->total;
  return {std::make_unique<ConnectionSlot>(book, peer, remote), Refusal::none};
}

// Holds one of the few places for a 503 answer while it is written.
class BusyAnswerSlot {
 public:
  static std::optional<BusyAnswerSlot> take(const std::shared_ptr<ConnectionBook>& book) {
    std::lock_guard lock(book->mu);
    if (book->busy_answers >= kMaxBusyAnswers) return std::nullopt;
    ++book->busy_answers;
    return BusyAnswerSlot(book);
  }
  BusyAnswerSlot(BusyAnswerSlot&& o) noexcept : book_(std::move(o.book_)) {}
  BusyAnswerSlot& operator=(BusyAnswerSlot&&) = delete;
  ~BusyAnswerSlot() {
    if (!book_) return;
    std::lock_guard lock(book_->mu);
    --book_->busy_answers;
  }

 private:
  explicit BusyAnswerSlot(std::shared_ptr<ConnectionBook> book) : book_(std::move(book)) {}
  std::shared_ptr<ConnectionBook> book_;
};

PeerKind kind_of(const IpAddr& peer, const ApiState& api) {
  if (is_loopback(peer)) return PeerKind::loopback;
  return api.access && is_approved(*api.access, peer) ? PeerKind::approved : PeerKind::unapproved;
}

bool transient_accept_error(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

http::Request to_request(const WireRequest& r) {
  http::Request out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  out.headers.reserve(8);
  for (const auto& f : r) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

// `streamed_length`: the length of a file body that follows the header separately.
WireResponse to_wire(http::Response res, unsigned version, bool keep_alive, bool head,
                     std::optional<std::uint64_t> streamed_length = std::nullopt) {
  WireResponse out{static_cast<bhttp::status>(res.status), version};
  for (const auto& h : res.headers) out.insert(h.name, h.value);
  out.keep_alive(keep_alive);
  // A HEAD answer announces the length the GET body would have.
  out.content_length(streamed_length ? *streamed_length : res.body.size());
  if (!head) out.body() = std::move(res.body);
  return out;
}

// The status answered to a request that could not be read; none when the connection just
// ended (closed, reset, timed out) and there is nobody to answer.
std::optional<unsigned> status_for_read_error(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category()) return 400;
  return std::nullopt;
}

std::string_view error_text(unsigned status) {
  switch (status) {
    case 431: return "Request header fields too large\n";
    case 413: return "Request body too large\n";
    case 503: return kTooManyConnectionsText;
    default: return "Bad request\n";
  }
}

// After a last answer the client may still be sending; reading that for a short while
// lets the answer reach it before the close turns into a reset.
rt::Task<void> linger_and_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
    if (rec) break;
    drained += got;
  }
}

rt::Task<void> answer_error_and_close(beast::tcp_stream& stream, unsigned status) {
  WireResponse res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, std::string(http::kTextPlain));
  res.body() = std::string(error_text(status));
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(kErrorWriteTimeout);
  auto [ec, written] = co_await bhttp::async_write(stream, res, kAsTuple);
  if (ec) co_return;
  co_await linger_and_close(stream);
}

// The accepted descriptor as a stream of this task's executor; none (and the descriptor
// closed) when it cannot be taken.
std::optional<beast::tcp_stream> adopt(int fd, const asio::any_io_executor& ex) {
  tcp::socket sock(ex);
  beast::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return beast::tcp_stream(std::move(sock));
}

// A connection over its address's share: told so, then closed. It holds no connection place.
rt::Task<void> answer_busy(int fd, [[maybe_unused]] BusyAnswerSlot slot) {
  auto stream = adopt(fd, co_await asio::this_coro::executor);
  if (stream) co_await answer_error_and_close(*stream, 503);
}

rt::Task<Outcome> dispatch_guarded(const http::Request& req, IpAddr peer, const ApiState& api) {
  try {
    co_return co_await dispatch(req, peer, api);
  } catch (...) {
    log_escaped(std::current_exception(), std::source_location::current());
  }
  co_return Outcome{http::Response::text(500, "Internal server error\n")};
}

// Sends the file's bytes after its header; false when the connection cannot go on (the
// client went away or stopped taking data, or the file could not be read to its promised
// length).
rt::Task<bool> stream_file(beast::tcp_stream& stream, FileBody& file, const ServerLimits& limits) {
  std::vector<char> piece(kFilePieceBytes);
  while (file.remaining() > 0) {
    auto got = co_await file.read(piece);
    if (!got) co_return false;
    stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece.data(), *got), kAsTuple);
    if (ec) co_return false;
  }
  co_return true;
}

using WsStream = websocket::stream<beast::tcp_stream>;

// Whatever the client sends is read and dropped, so the protocol layer answers pings and
// Close frames; the first error (a Close, a reset, a message over the limit) ends the feed.
rt::Task<void> ws_discard_reads(WsStream& ws) {
  beast::flat_buffer sink;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(sink, kAsTuple);
    if (ec) co_return;
    sink.consume(sink.size());
  }
}

// Each text goes out whole before the next is taken. A lag (more texts waited than the
// channel keeps), a write the client does not take in time, a failed write or the end of
// the channel ends the feed.
rt::Task<void> ws_send_events(WsStream& ws, EventSubscription& events, std::chrono::steady_clock::duration write_timeout) {
  asio::steady_timer watchdog(co_await asio::this_coro::executor);
  for (;;) {
    EventRead next;
    try {
      next = co_await events.recv();
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled: the reading side ended first
    }
    auto* text = std::get_if<std::string>(&next);
    if (!text) co_return;
    // The socket's own deadline would cut the reading side too, and it reads for ever; a
    // timer of our own cancels the stalled write alone (the feed then ends anyway).
    auto armed = std::make_shared<bool>(true);
    watchdog.expires_after(write_timeout);
    watchdog.async_wait([&ws, armed](const boost::system::error_code& ec) {
      if (ec || !*armed) return;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().cancel(ignored);
    });
    auto [ec, n] = co_await ws.async_write(asio::buffer(*text), kAsTuple);
    *armed = false;
    watchdog.cancel();
    if (ec) co_return;
  }
}

// The connection after a valid "/ws" opening: the protocol layer writes the 101 (or its
// own refusal), then the feed runs until either side ends it, and the TCP connection is
// dropped without a Close frame of ours.
rt::Task<void> serve_event_feed(beast::tcp_stream stream, WireRequest req, std::optional<EventSender> feed,
                                ServerLimits limits) {
  beast::error_code ignored;
  stream.socket().set_option(asio::socket_base::keep_alive(true), ignored);
  stream.expires_never();
  WsStream ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kWsCloseTimeout;
  timeouts.idle_timeout = limits.ws_idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(kWsReadMessageMax);
  ws.auto_fragment(false);
  auto [aec] = co_await ws.async_accept(req, kAsTuple);
  if (aec || !feed) co_return;
  // Subscribed only once the 101 is out: a client sees what is published after it joined.
  EventSubscription events = feed->subscribe();
  feed.reset();
  using namespace asio::experimental::awaitable_operators;
  auto reads = ws_discard_reads(ws);
  auto sends = ws_send_events(ws, events, limits.write_timeout);
  auto either = std::move(reads) || std::move(sends);
  co_await std::move(either);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

bool expects_continue(const WireRequest& r) {
  auto it = r.find(bhttp::field::expect);
  return it != r.end() && http::iequals(it->value(), "100-continue") && r.version() >= 11;
}

// `slot` is held for as long as the connection is served.
rt::Task<void> session(int fd, IpAddr peer, ApiState api, ServerLimits limits,
                       [[maybe_unused]] std::unique_ptr<ConnectionSlot> slot) {
  auto adopted = adopt(fd, co_await asio::this_coro::executor);
  if (!adopted) co_return;
  beast::tcp_stream stream(std::move(*adopted));
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    // One deadline for the whole header (however slowly it trickles in) and the small
    // body behind it.
    stream.expires_after(limits.header_timeout);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, kAsTuple);
    ec = hec;
    if (!ec && !parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), kAsTuple);
        ec = cec;
      }
      if (!ec) {
        auto [bec, bn] = co_await bhttp::async_read(stream, buf, parser, kAsTuple);
        ec = bec;
      }
    }
    if (ec) {
      if (auto status = status_for_read_error(ec)) co_await answer_error_and_close(stream, *status);
      co_return;
    }
    stream.expires_never();
    const WireRequest& msg = parser.get();
    const bool keep_alive = msg.keep_alive();
    const bool head = msg.method() == bhttp::verb::head;
    const http::Request req = to_request(msg);
    Outcome out = co_await dispatch_guarded(req, peer, api);
    if (out.websocket) {
      auto feed = serve_event_feed(std::move(stream), parser.release(), std::move(out.feed), limits);
      co_await std::move(feed);
      co_return;
    }
    // A refused client gets its answer and nothing more: it cannot keep the place.
    const bool go_on = keep_alive && !out.refused;
    std::optional<std::uint64_t> streamed;
    if (out.file) streamed = out.file->remaining();
    WireResponse res = to_wire(std::move(out.response), msg.version(), go_on, head, streamed);
    stream.expires_after(limits.write_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kAsTuple);
    if (wec) co_return;
    if (out.file && !head) {
      auto sending = stream_file(stream, *out.file, limits);
      if (!co_await std::move(sending)) co_return;
    }
    if (out.refused) {
      co_await linger_and_close(stream);
      co_return;
    }
    if (!go_on) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Result<int> open_listener(const std::string& ipv4_address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4_address.c_str(), &sa.sin_addr) != 1)
    return Error(fmt::format("invalid IPv4 address {}", ipv4_address));
  // Created closed-on-exec here: Asio would not, and children must not keep the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, kListenBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  return fd;
}

std::uint16_t listener_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

rt::Task<void> serve(int listener_fd, ApiState api, ServerLimits limits) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    panic(fmt::format("serve API listener: {}", ec.message()));
  }
  auto book = std::make_shared<ConnectionBook>();
  for (;;) {
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAsTuple);
    if (wec) panic(fmt::format("serve API listener: {}", wec.message()));
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // accept4 rather than Asio's accept: the connection must be closed on exec too.
      const int cfd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (!transient_accept_error(err))
          panic(fmt::format("serve API listener: {}", Error::from_errno(err).plain()));
        co_await rt::sleep_for(kAcceptRetryDelay);
        break;
      }
      auto peer = from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
      Booking booking = peer ? book_connection(book, *peer, kind_of(*peer, api), limits)
                             : Booking{nullptr, Refusal::server_full};
      auto log_escape = [](std::exception_ptr ep) {
        if (ep) log_escaped(ep, std::source_location::current());
      };
      if (!booking.slot) {
        auto busy = booking.refusal == Refusal::address_full ? BusyAnswerSlot::take(book) : std::nullopt;
        if (busy) {
          asio::co_spawn(asio::make_strand(rt::io()), answer_busy(cfd, std::move(*busy)), log_escape);
        } else {
          ::close(cfd);
        }
        continue;
      }
      // One strand per connection: the event feed reads and writes its WebSocket from two
      // branches that must never run at once.
      asio::co_spawn(asio::make_strand(rt::io()), session(cfd, *peer, api, limits, std::move(booking.slot)),
                     log_escape);
    }
  }
}

rt::Task<void> api_server_task(ApiState api, std::uint16_t port) {
  auto fd = open_listener("0.0.0.0", port);
  if (!fd) panic(fmt::format("bind API listener: {}", fd.error().plain()));
  auto serving = serve(*fd, std::move(api));
  co_await std::move(serving);
}

}  // namespace vorn::remote
