/*
 * Creates the handles that drive the kvq and NDI outputs and turns each request into a command on
 * that output's bounded queue. The handle keeps the sending end, and the receiving end is returned
 * beside it for whoever runs the output. Requests go through send_kvq_command() or
 * send_ndi_command(), which first count those that change what plays. Play and Mix also drop the
 * loop override of their item before they are queued.
 */
#include "outputs/handles.h"

namespace vorn::outputs {
namespace {

// The sender is copied into the coroutine frame: the send then depends on nothing the
// caller holds, and a handle shared by many tasks is only ever read.
template <class T>
rt::Task<void> send_on(Sender<T> tx, T cmd) {
  // As in kvq_frame_grab_task, the awaited object is named first, so no temporary sits in the
  // co_await expression.
  auto send = tx.async_send(std::move(cmd));
  (void)co_await std::move(send);  // false: the task has ended, the message is dropped
}

}  // namespace

OutputTicket take_output_ticket() {
  // One order serves the whole process. It is never deleted, so a ticket still held during
  // shutdown does not outlive it.
  static auto* order = new TurnOrder;
  return order->take();
}

std::pair<std::shared_ptr<KvqOutputHandle>, Receiver<KvqCommand>> new_kvq_handle(kvq::KvqSender sender) {
  auto [tx, rx] = bounded_channel<KvqCommand>(kCommandQueueCapacity);
  // `play_changes` is not filled in here; count_change() skips a handle that has no counter.
  auto h = std::make_shared<KvqOutputHandle>(KvqOutputHandle{
      .commands = std::move(tx),
      .sender = std::make_shared<SenderCell>(std::in_place, std::move(sender)),
      .pending_reconfig = std::make_shared<ReconfigCell>(),
      .detected_encoder = std::make_shared<EncoderCell>(),
      .preview = std::make_shared<engine::PreviewSlot>(),
      .loop_overrides = std::make_shared<LoopOverrides>(),
  });
  return {std::move(h), std::move(rx)};
}

std::pair<std::shared_ptr<NdiOutputHandle>, Receiver<NdiCommand>> new_ndi_handle() {
  auto [tx, rx] = bounded_channel<NdiCommand>(kCommandQueueCapacity);
  auto h = std::make_shared<NdiOutputHandle>(
      NdiOutputHandle{.commands = std::move(tx), .loop_overrides = std::make_shared<LoopOverrides>()});
  return {std::move(h), std::move(rx)};
}

namespace {

// SetEnd and Reconfigure are not counted. The kvq list names what counts while the NDI one names
// what does not, so a new command type is left out here but counted there until the lists are
// changed.
bool changes_what_plays(const KvqCommand& c) {
  return c.is<KvqCommand::Play>() || c.is<KvqCommand::Mix>() || c.is<KvqCommand::StopMix>() ||
         c.is<KvqCommand::Pause>() || c.is<KvqCommand::Stop>();
}
bool changes_what_plays(const NdiCommand& c) { return !c.is<NdiCommand::SetEnd>(); }

// Counted as the send is made (before it waits for room), so a reader in a later turn sees it.
template <class Handle, class Command>
void count_change(const Handle& h, const Command& c) {
  if (h.play_changes && changes_what_plays(c)) h.play_changes->fetch_add(1);
}

}  // namespace

rt::Task<void> send_kvq_command(const KvqOutputHandle& h, KvqCommand cmd) {
  // This is a plain function, not a coroutine: the count rises and the sender is copied during the
  // call itself. The handle therefore need not live until the returned task has finished.
  count_change(h, cmd);
  return send_on<KvqCommand>(h.commands, std::move(cmd));
}
rt::Task<void> send_ndi_command(const NdiOutputHandle& h, NdiCommand cmd) {
  count_change(h, cmd);
  return send_on<NdiCommand>(h.commands, std::move(cmd));
}

void send_kvq_command_blocking(const KvqOutputHandle& h, KvqCommand cmd) {
  count_change(h, cmd);
  // Sending goes through a copy, because the handle is const and may be shared.
  Sender<KvqCommand> tx = h.commands;
  (void)tx.send(std::move(cmd));
}
void send_ndi_command_blocking(const NdiOutputHandle& h, NdiCommand cmd) {
  count_change(h, cmd);
  Sender<NdiCommand> tx = h.commands;
  (void)tx.send(std::move(cmd));
}

// A missing handle or counter adds 0. Counters are only raised by sends, so a change in one cannot
// cancel out a change in the other. The two loads are separate and do not form one snapshot.
uint64_t play_changes_of(const KvqOutputHandle* kvq, const NdiOutputHandle* ndi) {
  uint64_t n = 0;
  if (kvq && kvq->play_changes) n += kvq->play_changes->load();
  if (ndi && ndi->play_changes) n += ndi->play_changes->load();
  return n;
}

void loop_override_remove(LoopOverrides& overrides, const std::string& id) {
  // Removing differs from storing false: afterwards the item has no override at all. An unknown id
  // is no error.
  overrides.with([&](auto& m) { m.erase(id); });
}

void kvq_set_loop_override(LoopOverrides& overrides, const std::string& id, bool loop) {
  overrides.with([&](auto& m) { m[id] = loop; });
}

rt::Task<void> kvq_play(const KvqOutputHandle& h, PlayRequest request) {
  // Done during the call, before the command is queued, so an override left from an earlier play
  // does not carry over, while one set after this call stays. The id must be read before `request`
  // is moved.
  loop_override_remove(*h.loop_overrides, request.id);
  return send_kvq_command(h, KvqCommand::Play{std::move(request)});
}

rt::Task<void> kvq_mix(const KvqOutputHandle& h, MixRequest request) {
  loop_override_remove(*h.loop_overrides, request.id);
  return send_kvq_command(h, KvqCommand::Mix{std::move(request)});
}

rt::Task<void> kvq_stop_mix(const KvqOutputHandle& h, std::string id) {
  return send_kvq_command(h, KvqCommand::StopMix{std::move(id)});
}

rt::Task<void> kvq_set_end(const KvqOutputHandle& h, std::optional<double> end_secs) {
  return send_kvq_command(h, KvqCommand::SetEnd{end_secs});
}

rt::Task<void> kvq_pause(const KvqOutputHandle& h) { return send_kvq_command(h, KvqCommand::Pause{}); }

rt::Task<void> kvq_stop(const KvqOutputHandle& h) { return send_kvq_command(h, KvqCommand::Stop{}); }

rt::Task<void> kvq_request_reconfigure(const KvqOutputHandle& h, KvqReconfig reconfig) {
  // The command carries no values, so they must be in the cell before it is sent, or the output
  // could take the command and not find them.
  h.pending_reconfig->set(reconfig);
  return send_kvq_command(h, KvqCommand::Reconfigure{});
}

rt::Task<void> ndi_play(const NdiOutputHandle& h, PlayRequest request) {
  // Each output has its own overrides, so this leaves those of the kvq output alone.
  loop_override_remove(*h.loop_overrides, request.id);
  return send_ndi_command(h, NdiCommand::Play{std::move(request)});
}

rt::Task<void> ndi_set_end(const NdiOutputHandle& h, std::optional<double> end_secs) {
  // A moved out point is not counted, so play_changes_of() stays the same.
  return send_ndi_command(h, NdiCommand::SetEnd{end_secs});
}

rt::Task<void> ndi_pause(const NdiOutputHandle& h) { return send_ndi_command(h, NdiCommand::Pause{}); }

rt::Task<void> ndi_stop(const NdiOutputHandle& h) { return send_ndi_command(h, NdiCommand::Stop{}); }

}  // namespace vorn::outputs
