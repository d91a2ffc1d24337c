/*
 * Sends events to a bounded queue without waiting. When the queue is full, a chunk's or gap's
 * samples are added to owed_ and reported later as one gap, sent ahead of the next event that
 * finds room. Drops are counted and warned about at powers of two. A dropped event that is neither
 * chunk nor gap is also warned about each time.
 */
#include "audio/delivery.hpp"

#include <limits>
#include <utility>

#include "core/log.hpp"

namespace zarn::audio {
namespace {

constexpr auto kTarget = "tavrel_audio::delivery";

// Clamps at the uint64 maximum instead of wrapping, so a huge backlog cannot turn owed_ back into
// a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

Delivery::Delivery(AudioEventQueue::Sender sender) : sender_(std::move(sender)) {}

bool Delivery::deliver_event(AudioEvent event) {
  // With a single producer, a send that finds room is as good as a reserved slot.
  if (owed_ > 0) {
    // The owed gap goes first so that the consumer sees missing samples in order. If it finds the
    // queue full, the new event is dropped too and its samples join the amount owed.
    auto owed_gap = sender_.try_send(AudioEvent::gap(owed_));
    switch (owed_gap.status) {
      case runtime::SendStatus::Closed:
        return false;
      case runtime::SendStatus::Full:
        record_drop(event);  // the gap stays pending and grows
        return true;
      case runtime::SendStatus::Sent:
      case runtime::SendStatus::Replaced:
        owed_ = 0;
        break;
    }
  }
  auto sent = sender_.try_send(std::move(event));
  switch (sent.status) {
    case runtime::SendStatus::Closed:
      return false;
    case runtime::SendStatus::Full:
      // The event was moved into try_send, so the rejected one is taken back from the result to
      // count its samples.
      record_drop(*sent.rejected);
      return true;
    case runtime::SendStatus::Sent:
    case runtime::SendStatus::Replaced:
      break;
  }
  return true;
}

bool Delivery::deliver_all(std::vector<AudioEvent>& events) {
  bool delivered = true;
  for (AudioEvent& event : events) {
    if (!deliver_event(std::move(event))) {
      delivered = false;
      break;
    }
  }
  // Cleared even when delivery stops early, so the events after the consumer left are discarded.
  events.clear();
  return delivered;
}

void Delivery::record_drop(const AudioEvent& event) {
  if (const PcmChunk* chunk = event.as_chunk()) {
    owed_ = saturating_add(owed_, chunk->samples.size());
  } else if (const AudioEvent::Gap* gap = event.as_gap()) {
    owed_ = saturating_add(owed_, gap->missing_samples);
  } else {
    // A terminal event has no samples to fold into a gap, so it is lost and only logged.
    ZARN_WARN(kTarget, "terminal event dropped: consumer is not draining",
              display("event", debug_text(event)));
  }
  ++dropped_;
  // x & (x - 1) is zero only for powers of two: drops 1, 2, 4 and 8 warn, while 3 and 5 to 7 do
  // not. dropped_ was just incremented, so it is not 0 here.
  if ((dropped_ & (dropped_ - 1)) == 0) {  // the 1st, 2nd, 4th, 8th, ... drop
    ZARN_WARN(kTarget, "consumer is behind; dropping capture chunks", display("dropped", dropped_),
              display("owed", owed_));
  }
}

}  // namespace zarn::audio
