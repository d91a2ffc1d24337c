// Cost of turning 48 kHz stereo float capture packets (10 ms each) into 16 kHz mono chunks,
// against the same downmix followed by speexdsp's resampler at quality 3.
//
// Each iteration runs a fresh pipeline over `seconds` of audio, as one capture stream
// would. The counter `cpu_per_audio_s` is the CPU time spent per second of audio; it must
// stay the same from 1 s to 600 s (the pipeline keeps no growing state).

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "audio/convert.hpp"
#include "audio/reblock.hpp"
#include "core/pcm.hpp"

namespace zarn::audio {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kPacketFrames = kRate / 100;  // 10 ms
constexpr std::size_t kPacketBytes = kPacketFrames * kChannels * sizeof(float);
constexpr int kPacketsPerSecond = 100;
constexpr std::int64_t kPacketStamp100ns = 100'000;

// One second of two tones with a little noise, as the bytes a capture client delivers.
const std::vector<std::uint8_t>& one_second_of_input() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> samples(std::size_t{kRate} * kChannels);
    for (std::uint32_t k = 0; k < kRate; ++k) {
      const double t = static_cast<double>(k) / kRate;
      samples[2 * k] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t)) + noise(random);
      samples[2 * k + 1] =
          static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * t)) + noise(random);
    }
    std::vector<std::uint8_t> out(samples.size() * sizeof(float));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
  }();
  return bytes;
}

std::span<const std::uint8_t> packet(int index) {
  return std::span(one_second_of_input()).subspan(std::size_t(index) * kPacketBytes, kPacketBytes);
}

void set_counters(benchmark::State& state, std::int64_t seconds) {
  state.counters["audio_s"] = static_cast<double>(seconds);
  // CPU seconds per second of audio.
  state.counters["cpu_per_audio_s"] = benchmark::Counter(
      static_cast<double>(seconds),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Our pipeline: conversion (copy, downmix, resampling) and re-blocking into 1024-sample
// chunks, the events drained after every packet as the capture loop does.
void BM_ConvertAndReblock(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  for (auto _ : state) {
    Converter converter(SampleLayout{kRate, kChannels, SampleFormat::F32});
    Reblocker reblocker(kChunkSamples);
    std::vector<std::int16_t> converted;
    std::vector<AudioEvent> events;
    std::int64_t stamp = 0;
    std::size_t chunks = 0;
    for (std::int64_t s = 0; s < seconds; ++s) {
      for (int p = 0; p < kPacketsPerSecond; ++p) {
        converted.clear();
        convert_packet(converter, packet(p), converted);
        reblocker.push(converted, stamp, false, std::nullopt, events);
        stamp += kPacketStamp100ns;
        chunks += events.size();
        events.clear();
      }
    }
    benchmark::DoNotOptimize(chunks);
  }
  set_counters(state, seconds);
}

// The reference: the same copy and downmix, then speexdsp's resampler at quality 3.
void BM_DownmixAndSpeexQuality3(benchmark::State& state) {
  const std::int64_t seconds = state.range(0);
  for (auto _ : state) {
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, kRate, 16000, 3, &error);
    if (resampler == nullptr) throw std::runtime_error("speex_resampler_init failed");
    std::vector<float> floats;
    std::vector<std::int16_t> mono;
    std::vector<std::int16_t> resampled(kPacketFrames);
    std::size_t produced = 0;
    for (std::int64_t s = 0; s < seconds; ++s) {
      for (int p = 0; p < kPacketsPerSecond; ++p) {
        const auto bytes = packet(p);
        floats.resize(bytes.size() / sizeof(float));
        std::memcpy(floats.data(), bytes.data(), bytes.size());
        mono.clear();
        core::downmix_f32_to_mono_i16(floats, kChannels, mono);
        spx_uint32_t in_length = static_cast<spx_uint32_t>(mono.size());
        spx_uint32_t out_length = static_cast<spx_uint32_t>(resampled.size());
        speex_resampler_process_int(resampler, 0, mono.data(), &in_length, resampled.data(),
                                    &out_length);
        produced += out_length;
      }
    }
    benchmark::DoNotOptimize(produced);
    speex_resampler_destroy(resampler);
  }
  set_counters(state, seconds);
}

BENCHMARK(BM_ConvertAndReblock)->Arg(1)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownmixAndSpeexQuality3)->Arg(1)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarn::audio
