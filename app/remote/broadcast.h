#pragma once
// The API event broadcast: remote-control handlers publish short event texts, every
// WebSocket client reads them through its own subscription. The channel keeps the 64 most
// recent texts; a subscription that falls further behind is told how many it missed.
// Publishing never waits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/runtime.h"

namespace vorn::remote {

inline constexpr std::size_t kEventCapacity = 64;

namespace detail {
struct EventChannel;
struct SenderToken;
}  // namespace detail

// What a read yields: the next text, a lag (texts overwritten before this subscription
// took them; it has moved on to the oldest text kept), or the end (no sender left and
// nothing more to read).
struct Lagged {
  std::uint64_t missed = 0;
};
struct ChannelClosed {};
using EventRead = std::variant<std::string, Lagged, ChannelClosed>;

class EventSubscription {
 public:
  EventSubscription(EventSubscription&& o) noexcept = default;
  EventSubscription& operator=(EventSubscription&& o) noexcept;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  ~EventSubscription();

  // Waits for the next read. Cancellable.
  rt::Task<EventRead> recv();
  // The next read when one is ready, without waiting.
  std::optional<EventRead> try_recv();

 private:
  friend class EventSender;
  EventSubscription(std::shared_ptr<detail::EventChannel> ch, std::uint64_t next) : ch_(std::move(ch)), next_(next) {}
  void release();
  std::shared_ptr<detail::EventChannel> ch_;
  std::uint64_t next_ = 0;
};

// The publishing side. Copies share one sender; when the last copy is gone the channel
// closes and subscriptions end after the texts they have not read.
class EventSender {
 public:
  // A channel with no subscription yet.
  static EventSender create(std::size_t capacity = kEventCapacity);

  // Stores the text for every current subscription and returns how many there are; with
  // none the text is discarded and an error says so. Never waits.
  Result<std::size_t> publish(std::string text) const;
  // Sees every text published from now on, nothing from before.
  EventSubscription subscribe() const;
  // How many subscriptions exist now.
  std::size_t subscriptions() const;

 private:
  explicit EventSender(std::shared_ptr<detail::SenderToken> t) : token_(std::move(t)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

}  // namespace vorn::remote
