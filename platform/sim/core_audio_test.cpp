/*
 * Tests of the simulated Core Audio world, each run against what Windows does. The fixture
 * installs an empty machine and a world with one capture endpoint, "mic", whose three packets of
 * 480 frames come 10 ms apart; while it is installed, waits run in virtual time. Each test makes
 * its own clients through `activate()` and drives them with waits, which move the virtual clock.
 * The tests cover the stream event, device positions, invalidation, open errors, call order,
 * format checks and thread affinity. The last three tests install no world, so their waits run in
 * real time.
 */
#include "platform/sim/core_audio.hpp"

#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>
#include <vector>

#include "platform/sim/machine.hpp"

namespace zarn::platform::sim {
namespace {

using namespace std::chrono_literals;

// Stereo 32-bit float at 48 kHz gives a block of 8 bytes, so each 480-frame packet is 10 ms and
// 3840 bytes. Being the default for eCommunications makes this the endpoint `activate()` finds.
SimEndpoint capture_endpoint() {
  SimEndpoint endpoint;
  endpoint.id = "mic";
  endpoint.flow = DataFlow::Capture;
  endpoint.default_communications = true;
  endpoint.mix_format = wave_format(kWaveFormatIeeeFloat, 2, 48000, 32);
  for (int i = 0; i < 3; ++i) {
    endpoint.packets.push_back(SimPacket{.at = 10ms * i, .frames = 480});
  }
  return endpoint;
}

// Gtest's ASSERT macros need a void function, so a failed creation is only recorded here.
Event make_event(bool manual_reset) {
  auto event = create_event(manual_reset, false);
  EXPECT_TRUE(event.has_value());
  return std::move(*event);
}

// Members are built before the constructor body runs, so the machine and world are installed
// before COM is initialised. The destructor body runs before the members are destroyed, so COM is
// undone while the world is still installed.
class SimCoreAudioTest : public ::testing::Test {
 protected:
  SimCoreAudioTest() { EXPECT_TRUE(co_initialize_multithreaded().succeeded()); }
  ~SimCoreAudioTest() override { co_uninitialize(); }

  // No result is checked: the outer dereference takes the call's result, the inner one the
  // interface it may or may not hold (see InjectedSuccessCodesHandOutNoInterface).
  AudioClient activate() {
    auto enumerator = create_device_enumerator();
    auto device =
        (*enumerator)->get_default_audio_endpoint(DataFlow::Capture, DeviceRole::Communications);
    return std::move(**(*device)->activate_audio_client());
  }

  ScopedMachine machine_{Machine{}};
  ScopedAudio audio_{SimAudio{{capture_endpoint()}}};
};

// With nothing scheduled, the first wait moves the clock exactly to its 100 ms timeout. The
// scheduled instant at 130 ms comes before the second wait's timeout at 200 ms, so that wait wakes
// there on index 1. A zero timeout leaves the clock where it is.
TEST_F(SimCoreAudioTest, VirtualWaitsMoveTheClockToTheirWakeUp) {
  const Event automatic = make_event(false);
  const Event manual = make_event(true);
  const Event* both[] = {&manual, &automatic};
  const runtime::Instant start = audio_.clock().now();

  EXPECT_EQ(wait_for_multiple_objects(both, 100), kWaitTimeout);
  EXPECT_EQ(audio_.clock().now(), start + 100ms);

  schedule_set_event(automatic, start + 130ms);
  EXPECT_EQ(wait_for_multiple_objects(both, 100), kWaitObject0 + 1);
  EXPECT_EQ(audio_.clock().now(), start + 130ms);
  EXPECT_EQ(wait_for_single_object(automatic, 0), kWaitTimeout);  // consumed

  ASSERT_TRUE(set_event(manual).has_value());
  ASSERT_TRUE(set_event(automatic).has_value());
  EXPECT_EQ(wait_for_multiple_objects(both, 0), kWaitObject0);  // the first wins
  EXPECT_EQ(wait_for_multiple_objects(both, 0), kWaitObject0);  // and stays signalled
  EXPECT_EQ(audio_.clock().now(), start + 130ms);
}

// Instants scheduled in any order signal the event in time order, each once.
TEST_F(SimCoreAudioTest, ScheduledInstantsFireInTimeOrder) {
  const Event event = make_event(false);
  const runtime::Instant start = audio_.clock().now();
  // The duplicate 100 ms instant fires only once, so four waits succeed. The fifth finds nothing
  // scheduled and times out at 300 + 1000 = 1300 ms.
  for (const auto at : {300ms, 100ms, 200ms, 100ms, 250ms}) {
    schedule_set_event(event, start + at);
  }
  for (const auto at : {100ms, 200ms, 250ms, 300ms}) {
    EXPECT_EQ(wait_for_single_object(event, 1000), kWaitObject0);
    EXPECT_EQ(audio_.clock().now(), start + at);
  }
  EXPECT_EQ(wait_for_single_object(event, 1000), kWaitTimeout);
  EXPECT_EQ(audio_.clock().now(), start + 1300ms);
}

// The infinite wait has no wake-up time to move the clock to, so it really blocks. The 10 ms on
// the future is real time, not virtual time.
TEST_F(SimCoreAudioTest, AWaitWithNothingScheduledBlocksUntilAnotherThreadSignals) {
  const Event event = make_event(false);
  const Event* events[] = {&event};
  auto waited =
      std::async(std::launch::async, [&] { return wait_for_multiple_objects(events, kInfinite); });
  EXPECT_EQ(waited.wait_for(10ms), std::future_status::timeout);
  ASSERT_TRUE(set_event(event).has_value());
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), kWaitObject0);
}

// 2'000'000 is a buffer of 200 ms in 100-ns units.
TEST_F(SimCoreAudioTest, TheStreamEventIsSignalledAsPacketsBecomeReady) {
  AudioClient client = activate();
  const Event event = make_event(false);
  ASSERT_EQ(client.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0,
                                     capture_endpoint().mix_format),
            kSOk);
  ASSERT_EQ(client.set_event_handle(event), kSOk);
  auto capture = std::move(*client.get_capture_client());
  const runtime::Instant start = audio_.clock().now();
  ASSERT_EQ(client.start(), kSOk);

  const Event* events[] = {&event};
  // Each wait returns when packet i is due, at 10 ms x i. Its device position is i x 480, and its
  // performance-counter position is read at that same instant.
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(wait_for_multiple_objects(events, kInfinite), kWaitObject0);
    EXPECT_EQ(audio_.clock().now(), start + 10ms * i);
    EXPECT_EQ(capture->get_next_packet_size(), 480u);
    const auto packet = capture->get_buffer();
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->device_position, i * 480);
    EXPECT_EQ(packet->qpc_position, qpc_at(start + 10ms * i));
    ASSERT_NE(packet->data, nullptr);
    // The data is zero-padded to frames x block align, 480 x 8 = 3840 bytes, so this reads the
    // last byte.
    EXPECT_EQ(packet->data[480 * 8 - 1], 0);  // zeros of the stream's block size
    EXPECT_EQ(capture->release_buffer(480), kSOk);
    // Once the packet is released the next one is not due yet, because no wait has moved the
    // clock.
    EXPECT_EQ(capture->get_next_packet_size(), 0u);
  }
}

// A converted stream's 160 frames at 16 kHz advance the device position by 160 x mix rate / 16000.
// At 48 kHz that is 480 and at 44.1 kHz it is 441. After the third packet's explicit 5000, the
// count goes on from there: 5000 + 480 = 5480, then 5960.
TEST_F(SimCoreAudioTest, DevicePositionsCountFramesOfTheMixFormat) {
  // Packets of 160 frames of a 16 kHz stream; the third says where it starts itself.
  SimEndpoint mic = capture_endpoint();
  mic.packets.clear();
  for (int i = 0; i < 5; ++i) mic.packets.push_back(SimPacket{.at = 10ms * i, .frames = 160});
  mic.packets[2].device_position = 5000;
  const WaveFormatBytes converted = wave_format(kWaveFormatPcm, 1, 16000, 16);
  const WaveFormatBytes native = wave_format(kWaveFormatPcm, 1, 48000, 16);
  struct Case {
    const char* what;
    WaveFormatBytes mix;
    std::vector<std::uint64_t> positions;
  };
  const Case cases[] = {
      // The engine's counter runs at the 48 kHz mix rate: 3 units per converted frame.
      {"converted from 48 kHz", capture_endpoint().mix_format, {0, 480, 5000, 5480, 5960}},
      {"converted from 44.1 kHz",
       wave_format(kWaveFormatIeeeFloat, 2, 44100, 32),
       {0, 441, 5000, 5441, 5882}},
      {"the mix format itself", native, {0, 160, 5000, 5160, 5320}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mic.mix_format = c.mix;
    // This installs over the fixture's world for one case only; the fixture's world comes back at
    // the end of each iteration.
    ScopedAudio world(SimAudio{{mic}});
    AudioClient client = activate();
    // A format that is the mix format needs no AUTOCONVERTPCM. The other cases ask for conversion,
    // since without it a non-mix format is refused.
    const bool same = c.mix == native;
    ASSERT_EQ(client.initialize_shared(same ? 0 : kStreamFlagsAutoConvertPcm, 2'000'000, 0,
                                       same ? native : converted),
              kSOk);
    auto capture = std::move(*client.get_capture_client());
    ASSERT_EQ(client.start(), kSOk);
    const Event quiet = make_event(false);
    // The event is never signalled, so this wait moves the virtual clock 50 ms past Start. That is
    // beyond the last packet at 40 ms, so all five are ready.
    EXPECT_EQ(wait_for_single_object(quiet, 50), kWaitTimeout);  // every packet is ready
    std::vector<std::uint64_t> positions;
    while (*capture->get_next_packet_size() > 0u) {
      const auto packet = capture->get_buffer();
      ASSERT_TRUE(packet.has_value());
      positions.push_back(packet->device_position);
      ASSERT_EQ(capture->release_buffer(packet->frames), kSOk);
    }
    EXPECT_EQ(positions, c.positions);
  }
}

// The client is initialised with an event but never started. Removal still signals its event once,
// invalidates it and the client that was only activated, and takes the id out of the enumerator.
TEST_F(SimCoreAudioTest, ARemovedEndpointInvalidatesItsStreamsAndWakesThem) {
  AudioClient client = activate();
  const Event event = make_event(false);
  ASSERT_EQ(client.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0,
                                     capture_endpoint().mix_format),
            kSOk);
  ASSERT_EQ(client.set_event_handle(event), kSOk);
  auto capture = std::move(*client.get_capture_client());
  AudioClient idle = activate();  // activated, not initialised yet

  // A waiter with nothing due wakes when the endpoint goes.
  auto waited =
      std::async(std::launch::async, [&] { return wait_for_single_object(event, kInfinite); });
  EXPECT_EQ(waited.wait_for(10ms), std::future_status::timeout);
  fire_device_removed("mic");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), kWaitObject0);

  EXPECT_EQ(client.start(), kAudclntEDeviceInvalidated);
  EXPECT_EQ(capture->get_next_packet_size().error(), kAudclntEDeviceInvalidated);
  EXPECT_EQ(capture->get_buffer().error(), kAudclntEDeviceInvalidated);
  EXPECT_EQ(idle.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0,
                                   capture_endpoint().mix_format),
            kAudclntEDeviceInvalidated);
  auto enumerator = create_device_enumerator();
  EXPECT_EQ((*enumerator)->get_device(u"mic").error(), kENotFound);
}

TEST_F(SimCoreAudioTest, AnEndpointThatLeavesTheActiveStateInvalidatesItsStreams) {
  AudioClient client = activate();
  ASSERT_EQ(client.initialize_shared(0, 2'000'000, 0, capture_endpoint().mix_format), kSOk);
  auto capture = std::move(*client.get_capture_client());
  ASSERT_EQ(client.start(), kSOk);
  // A change to the state the endpoint already has does not invalidate anything. Any state other
  // than kDeviceStateActive does, as the second call shows.
  fire_device_state_changed("mic", kDeviceStateActive);  // no change: the stream goes on
  EXPECT_EQ(capture->get_next_packet_size(), 480u);
  fire_device_state_changed("mic", 0x8);  // unplugged
  EXPECT_EQ(capture->get_next_packet_size().error(), kAudclntEDeviceInvalidated);
}

TEST_F(SimCoreAudioTest, AnOpenErrorFailsNewStreamsUntilItIsCleared) {
  AudioClient running = activate();
  ASSERT_EQ(running.initialize_shared(0, 2'000'000, 0, capture_endpoint().mix_format), kSOk);
  auto capture = std::move(*running.get_capture_client());
  ASSERT_EQ(running.start(), kSOk);

  // The code is passed straight through to Initialize's result and its record.
  constexpr HResult kInUse{0x8889'000A};
  set_open_error("mic", kInUse);
  AudioClient refused = activate();
  EXPECT_EQ(refused.initialize_shared(0, 2'000'000, 0, capture_endpoint().mix_format), kInUse);
  EXPECT_EQ(capture->get_next_packet_size(), 480u);  // a running stream is not affected

  set_open_error("mic", std::nullopt);
  AudioClient again = activate();
  EXPECT_EQ(again.initialize_shared(0, 2'000'000, 0, capture_endpoint().mix_format), kSOk);
  // Three Initialize calls are recorded, failures included, in call order: running, refused,
  // again. So index 1 is the refused one.
  const auto records = recorded_initializes();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].result, kInUse);
}

TEST_F(SimCoreAudioTest, TheAudioClientKeepsTheCallOrderOfWindows) {
  const WaveFormatBytes mix = capture_endpoint().mix_format;
  AudioClient client = activate();
  const Event event = make_event(false);
  EXPECT_EQ(client.start(), kAudclntENotInitialized);
  EXPECT_EQ(client.get_buffer_size().error(), kAudclntENotInitialized);
  // Loopback needs a render endpoint, and "mic" is a capture endpoint.
  EXPECT_EQ(client.initialize_shared(kStreamFlagsLoopback, 2'000'000, 0, mix),
            kAudclntEWrongEndpointType);
  EXPECT_EQ(client.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0,
                                     wave_format(kWaveFormatPcm, 1, 16000, 16)),
            kAudclntEUnsupportedFormat);  // not the mix format, no conversion asked for
  ASSERT_EQ(client.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0, mix), kSOk);
  EXPECT_EQ(client.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0, mix),
            kAudclntEAlreadyInitialized);
  // 200 ms at 48000 frames a second gives 9600 frames.
  EXPECT_EQ(client.get_buffer_size(), 9600u);  // 200 ms at 48 kHz
  EXPECT_EQ(client.start(), kAudclntEEventHandleNotSet);
  ASSERT_EQ(client.set_event_handle(event), kSOk);
  // Stop on a stream that was never started answers S_FALSE, not an error.
  EXPECT_EQ(client.stop(), kSFalse);
  ASSERT_EQ(client.start(), kSOk);
  EXPECT_EQ(client.start(), kAudclntENotStopped);

  auto capture = std::move(*client.get_capture_client());
  // A release before any GetBuffer, and a second GetBuffer while a packet is held, both break the
  // order.
  EXPECT_EQ(capture->release_buffer(0), kAudclntEOutOfOrder);
  ASSERT_TRUE(capture->get_buffer().has_value());
  EXPECT_EQ(capture->get_buffer().error(), kAudclntEOutOfOrder);
  // A release must give either 0 or the held packet's 480 frames.
  EXPECT_EQ(capture->release_buffer(100), kAudclntEInvalidSize);
  EXPECT_EQ(capture->release_buffer(0), kSOk);  // nothing read: the packet stays
  EXPECT_EQ(capture->get_buffer()->device_position, 0u);
  EXPECT_EQ(capture->release_buffer(480), kSOk);
  // The next packet is due at 10 ms; no wait has moved the clock there.
  EXPECT_EQ(capture->get_buffer()->status, kAudclntSBufferEmpty);
  EXPECT_EQ(client.stop(), kSOk);
}

// Initialize reads the 18-byte head and cbSize more bytes: a format that holds less is
// refused before anything is read; bytes after the structure are not part of it.
TEST_F(SimCoreAudioTest, InitializeTakesOnlyAFormatThatHoldsItsWholeStructure) {
  // The mix format is only the 18-byte head with cbSize 0, as the "17 bytes" case shows by cutting
  // one byte. Setting cbSize to 22 claims an extension the bytes do not hold.
  const WaveFormatBytes mix = capture_endpoint().mix_format;
  WaveFormatBytes claims_extension = mix;
  claims_extension[kWaveFormatExtraSizeAt] = static_cast<std::uint8_t>(kWaveFormatExtensibleExtra);
  WaveFormatBytes short_extension = claims_extension;
  // This gives 18 + 22 - 1 = 39 bytes, one short of what cbSize claims.
  short_extension.resize(kWaveFormatExSize + kWaveFormatExtensibleExtra - 1);
  WaveFormatBytes trailing = mix;
  trailing.insert(trailing.end(), {0xAA, 0xBB});
  struct Case {
    const char* name;
    WaveFormatBytes format;
    HResult expected;
  };
  const Case cases[] = {
      {"empty", {}, kEInvalidArg},
      {"17 bytes", WaveFormatBytes(mix.begin(), mix.end() - 1), kEInvalidArg},
      {"cbSize 22, no extension", claims_extension, kEInvalidArg},
      {"cbSize 22, 21 extension bytes", short_extension, kEInvalidArg},
      {"bytes after the structure", trailing, kSOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_recorded_initializes();
    AudioClient client = activate();
    EXPECT_EQ(client.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0, c.format),
              c.expected);
    // Refused formats are recorded too. For the accepted one, the record holds only the 18 bytes
    // of the structure, without the two trailing bytes.
    const auto records = recorded_initializes();
    ASSERT_EQ(records.size(), 1u);
    if (c.expected == kSOk) {
      EXPECT_EQ(records[0].format, mix);
    }
  }
}

// The new thread never initialises COM. Objects made on the test thread therefore answer
// RPC_E_WRONG_THREAD, and creating an enumerator answers CO_E_NOTINITIALIZED.
TEST_F(SimCoreAudioTest, ObjectsAnswerOnlyTheirOwnThread) {
  AudioClient client = activate();
  ASSERT_EQ(client.initialize_shared(kStreamFlagsEventCallback, 2'000'000, 0,
                                     capture_endpoint().mix_format),
            kSOk);
  auto capture = std::move(*client.get_capture_client());
  std::thread([&] {
    EXPECT_EQ(capture->get_next_packet_size().error(), kRpcEWrongThread);
    EXPECT_EQ(client.start(), kRpcEWrongThread);
    // A thread without COM cannot create an enumerator.
    EXPECT_EQ(create_device_enumerator().error(), kCoENotInitialized);
  }).join();
}

TEST_F(SimCoreAudioTest, InjectedSuccessCodesHandOutNoInterface) {
  // The injected code 0 is a success, so the call's result is a value that holds no interface.
  fail_next(Call::ActivateAudioClient, 0);
  auto enumerator = create_device_enumerator();
  auto device = (*enumerator)->get_device(u"mic");
  ASSERT_TRUE(device.has_value() && device->has_value());
  const auto client = (*device)->activate_audio_client();
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE(client->has_value());
  EXPECT_EQ((*enumerator)->get_device(u"other").error(), kENotFound);
}

// Real-time waits on several events, signalled from other threads: no signal is lost
// between a wait's look at its events and its sleep, every thread waiting on an event
// wakes, and the first signalled event of a wait wins.
TEST(SimCoreAudioWithoutWorld, SignalsFromOtherThreadsWakeEveryWaitOnTheirEvents) {
  const Event stop = make_event(true);
  const Event ping = make_event(false);
  const Event pong = make_event(false);
  constexpr int kRounds = 2000;
  // The echo thread answers each ping with a pong while ping is the event that wakes it. Setting
  // the manual-reset stop event ends its loop.
  std::thread echo([&] {
    const Event* events[] = {&stop, &ping};
    while (wait_for_multiple_objects(events, 5000) == kWaitObject0 + 1) {
      (void)set_event(pong);
    }
  });
  int answered = 0;
  for (; answered < kRounds; ++answered) {
    ASSERT_TRUE(set_event(ping).has_value());
    if (wait_for_single_object(pong, 5000) != kWaitObject0) break;
  }
  EXPECT_EQ(answered, kRounds);
  ASSERT_TRUE(set_event(stop).has_value());
  echo.join();

  // Several threads on one manual-reset event: one signal wakes them all.
  const Event gate = make_event(true);
  std::vector<std::future<std::uint32_t>> waits;
  for (int i = 0; i < 4; ++i) {
    waits.push_back(std::async(std::launch::async, [&] {
      // Each waiter's own event is never signalled, so only the gate at index 1 can wake it.
      const Event own = make_event(false);
      const Event* events[] = {&own, &gate};
      return wait_for_multiple_objects(events, 5000);
    }));
  }
  ASSERT_TRUE(set_event(gate).has_value());
  for (auto& wait : waits) EXPECT_EQ(wait.get(), kWaitObject0 + 1);

  // Stop is manual-reset and still set, so it wins. Because the wait returned stop, the auto-reset
  // ping is not consumed and stays signalled.
  ASSERT_TRUE(set_event(ping).has_value());
  const Event* both[] = {&stop, &ping};
  EXPECT_EQ(wait_for_multiple_objects(both, 0), kWaitObject0);  // both signalled: the first
  EXPECT_EQ(wait_for_single_object(ping, 0), kWaitObject0);     // still signalled
}

// Like WaitForMultipleObjects: at most 64 events in one wait.
TEST(SimCoreAudioWithoutWorld, AWaitTakesAtMostSixtyFourEvents) {
  std::vector<Event> events;
  for (int i = 0; i < 65; ++i) events.push_back(make_event(false));
  std::vector<const Event*> handles;
  for (const Event& event : events) handles.push_back(&event);
  // Even with an event signalled, 65 handles make the wait fail outright. The first 64 find the
  // signalled one at index 63.
  ASSERT_TRUE(set_event(events[63]).has_value());
  EXPECT_EQ(wait_for_multiple_objects(handles, 0), kWaitFailed);
  EXPECT_EQ(wait_for_multiple_objects(std::span(handles).first(64), 0), kWaitObject0 + 63);
}

TEST(SimCoreAudioWithoutWorld, WaitsRunInRealTime) {
  const Event event = make_event(false);
  // With no world installed, the audio clock is the system clock, so a timeout takes at least its
  // real duration.
  EXPECT_EQ(&audio_clock(), &runtime::SystemClock::instance());
  const auto before = runtime::SteadyClock::now();
  EXPECT_EQ(wait_for_single_object(event, 20), kWaitTimeout);
  EXPECT_GE(runtime::SteadyClock::now() - before, 20ms);
}

}  // namespace
}  // namespace zarn::platform::sim
