#pragma once

// Non-blocking delivery of a capture thread's audio events to the session. The capture
// thread must never wait for its consumer (a capture client that is not drained in time
// loses audio inside the operating system), so a full queue drops the event and owes its
// samples; they come back to the consumer as one Gap before the next event that fits.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_event.hpp"
#include "runtime/bounded_queue.hpp"

namespace zarn::audio {

// The queue from one capture thread (its only producer) to the session (its only
// consumer): 64 chunks, about 4 s of audio, which the session may fall behind before the
// thread, which never waits, drops chunks.
inline constexpr std::size_t kAudioEventQueueCapacity = 64;
using AudioEventQueue = runtime::BoundedQueue<AudioEvent>;

// A new queue of kAudioEventQueueCapacity events.
inline runtime::QueueEnds<AudioEvent> make_audio_event_queue() {
  return AudioEventQueue::make(kAudioEventQueueCapacity);
}

// The producer's side, owned by the capture thread. Releasing it releases the sending
// handle, which closes the queue once the capture thread has let go of it.
class Delivery {
 public:
  explicit Delivery(AudioEventQueue::Sender sender);

  // Offers one event without waiting. Owed samples go first, as one Gap. A full queue
  // drops the event (its samples are owed) and still counts as delivered. False only
  // when the consumer has gone; the event is then discarded.
  bool deliver_event(AudioEvent event);

  // Delivers `events` in order, stopping at the first that finds the consumer gone and
  // discarding the rest; empties `events`. True when every event was delivered.
  bool deliver_all(std::vector<AudioEvent>& events);

  // Samples of dropped events not yet reported to the consumer.
  std::uint64_t owed_samples() const { return owed_; }
  // Events dropped since the stream started.
  std::uint64_t dropped() const { return dropped_; }

 private:
  void record_drop(const AudioEvent& event);

  AudioEventQueue::Sender sender_;
  std::uint64_t owed_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace zarn::audio
