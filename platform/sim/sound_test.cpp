/*
 * Tests WAV parsing, sound rendering, period detection, the per-stream renderer and machine files
 * that name WAV paths. WAV inputs are built in memory by the chunk helpers, and float output is
 * decoded back with floats_of. Each SoundRenderer check uses render_sounds as the reference: what
 * it writes must match the renderer's copies and views byte for byte.
 */
#include "platform/sim/sound.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "core/byte_order.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform::sim {
namespace {

void append_tag(std::vector<std::uint8_t>& bytes, std::string_view tag) {
  bytes.insert(bytes.end(), tag.begin(), tag.end());
}

// Writes the id, a little-endian 32-bit size and the body. The size is the body's length unless
// `size` overrides it, which lets a chunk claim more bytes than follow. For example, "LIST" with
// {1, 2, 3} records size 3 but takes 4 body bytes.
void append_chunk(std::vector<std::uint8_t>& bytes, std::string_view id,
                  const std::vector<std::uint8_t>& body, std::optional<std::uint32_t> size = {}) {
  append_tag(bytes, id);
  core::append_le32(bytes, size.value_or(static_cast<std::uint32_t>(body.size())));
  bytes.insert(bytes.end(), body.begin(), body.end());
  // RIFF chunks start at even offsets, so an odd body gets a pad byte that its size does not
  // count; the reader must skip it to find the next chunk.
  if (body.size() % 2 != 0) bytes.push_back(0);
}

// A WAV file: a format chunk (`format`, WAVEFORMATEX bytes) and a data chunk, with an
// odd-sized chunk before them as writers add.
std::vector<std::uint8_t> wav_file(const WaveFormatBytes& format,
                                   const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> body;
  append_tag(body, "WAVE");
  append_chunk(body, "LIST", {1, 2, 3});
  append_chunk(body, "fmt ", format);
  append_chunk(body, "data", data);
  std::vector<std::uint8_t> file;
  // The RIFF chunk's size counts the "WAVE" tag and every chunk inside it, pads included.
  append_chunk(file, "RIFF", body);
  return file;
}

std::vector<std::uint8_t> pcm16(std::initializer_list<std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  for (const std::int16_t sample : samples) {
    // Two's-complement samples go in as their 16-bit patterns, low byte first.
    core::append_le16(bytes, static_cast<std::uint16_t>(sample));
  }
  return bytes;
}

std::vector<std::uint8_t> float32(std::initializer_list<float> samples) {
  std::vector<std::uint8_t> bytes;
  // The float's bit pattern is stored little-endian, as a 32-bit float WAV holds it.
  for (const float sample : samples) core::append_le32(bytes, std::bit_cast<std::uint32_t>(sample));
  return bytes;
}

std::vector<float> floats_of(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  // Only whole 4-byte groups are read; a trailing partial group is ignored.
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    out.push_back(std::bit_cast<float>(core::read_le32(bytes, at)));
  }
  return out;
}

TEST(SimSound, WavFilesOfBothSampleKindsAreRead) {
  const auto stereo = read_wav(
      wav_file(wave_format(kWaveFormatPcm, 2, 8000, 16), pcm16({16384, -32768, 0, 32767})));
  ASSERT_TRUE(stereo) << stereo.error().full();
  EXPECT_EQ((*stereo)->rate, 8000u);
  EXPECT_EQ((*stereo)->channels, 2u);
  // Samples are divided by 32768: 16384 gives 0.5, -32768 gives -1 and 32767 falls just short of
  // 1.
  EXPECT_EQ((*stereo)->samples, (std::vector<float>{0.5f, -1.0f, 0.0f, 32767.0f / 32768.0f}));

  const auto extensible =
      read_wav(wav_file(extensible_format(1, 44100, 32, 32, kSubFormatIeeeFloat),
                        float32({0.25f, -0.5f, std::nanf("")})));
  ASSERT_TRUE(extensible) << extensible.error().full();
  EXPECT_EQ((*extensible)->rate, 44100u);
  // The NaN sample is read as 0.
  EXPECT_EQ((*extensible)->samples, (std::vector<float>{0.25f, -0.5f, 0.0f}));

  // A data chunk cut short by its writer keeps its whole frames.
  auto cut = wav_file(wave_format(kWaveFormatPcm, 1, 8000, 16), pcm16({100, 200, 300}));
  // The 6-byte data chunk keeps its declared size but loses 3 bytes. That leaves one whole 2-byte
  // frame and half of the next, so one sample is kept.
  cut.resize(cut.size() - 3);
  const auto shortened = read_wav(cut);
  ASSERT_TRUE(shortened) << shortened.error().full();
  EXPECT_EQ((*shortened)->samples.size(), 1u);
}

TEST(SimSound, UnusableWavFilesAreRefused) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view error;
  };
  std::vector<std::uint8_t> no_data;
  append_tag(no_data, "WAVE");
  append_chunk(no_data, "fmt ", wave_format(kWaveFormatPcm, 1, 8000, 16));
  std::vector<std::uint8_t> no_data_file;
  append_chunk(no_data_file, "RIFF", no_data);
  auto bad_block = wave_format(kWaveFormatPcm, 2, 8000, 16);
  // A block align of 2 disagrees with 2 channels of 16 bits, which need 4 bytes per frame.
  core::write_le16(bad_block, kWaveFormatBlockAlignAt, 2);
  std::vector<std::uint8_t> overlong;
  append_tag(overlong, "WAVE");
  // The format chunk declares 1000 bytes, far more than follow it in the file.
  append_chunk(overlong, "fmt ", wave_format(kWaveFormatPcm, 1, 8000, 16), 1000);
  std::vector<std::uint8_t> overlong_file;
  append_chunk(overlong_file, "RIFF", overlong);
  const Case cases[] = {
      {{'R', 'I', 'F', 'X'}, "is not a RIFF WAVE file"},
      {wav_file(wave_format(kWaveFormatPcm, 1, 8000, 8), {1, 2}),
       "is neither 16-bit PCM nor 32-bit float"},
      {wav_file(wave_format(kWaveFormatIeeeFloat, 1, 8000, 64), std::vector<std::uint8_t>(8)),
       "is neither 16-bit PCM nor 32-bit float"},
      {wav_file(bad_block, pcm16({1, 2})), "has an inconsistent format"},
      {wav_file(wave_format(kWaveFormatPcm, 1, 8000, 16), {}), "has no samples"},
      {no_data_file, "has no data chunk"},
      {overlong_file, "a chunk runs past the end of the file"},
  };
  for (const auto& c : cases) {
    const auto read = read_wav(c.bytes);
    ASSERT_FALSE(read) << c.error;
    // Each refusal is compared by its full text, not only by failing.
    EXPECT_EQ(read.error().full(), c.error);
  }
}

TEST(SimSound, ToneIsWrittenInTheStreamsFormat) {
  const SimSound tone = SimTone{.frequency = 1000, .level = 0.5};
  const auto layout = sample_layout(wave_format(kWaveFormatIeeeFloat, 1, 16000, 32));
  ASSERT_TRUE(layout);
  std::vector<std::uint8_t> out(8 * 4);
  // Phase comes from the absolute frame, so sample i is 0.5·sin(2π·1000·(100 + i)/16000), not a
  // wave restarted at the packet.
  render_sounds({&tone, 1}, *layout, 100, 8, out);
  const auto samples = floats_of(out);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double expected =
        0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(100 + i) / 16000);
    EXPECT_NEAR(samples[i], expected, 1e-6) << i;
  }

  // Two tones sum and clip; PCM 16-bit stereo carries the same value on both channels.
  const SimSound loud[] = {SimTone{.frequency = 100, .level = 0.8},
                           SimTone{.frequency = 100, .level = 0.8}};
  const auto pcm = sample_layout(extensible_format(2, 8000, 16, 16, kSubFormatPcm));
  ASSERT_TRUE(pcm);
  // 21 frames of 2 channels of 2 bytes each, enough to reach frame 20.
  std::vector<std::uint8_t> pcm_out(2 * 2 * 21);
  render_sounds(loud, *pcm, 0, 21, pcm_out);
  const auto at = [&](std::size_t frame, std::size_t channel) {
    return static_cast<std::int16_t>(core::read_le16(pcm_out, (frame * 2 + channel) * 2));
  };
  EXPECT_EQ(at(0, 0), 0);
  // 100 Hz at 8000 Hz is 80 frames a cycle, and the summed level is 1.6. Frame 4 gives
  // 1.6·sin(2π·4/80) ≈ 0.25, written as that times 32767 and rounded.
  EXPECT_EQ(at(4, 0), std::lround(1.6 * std::sin(2 * std::numbers::pi * 4 / 80) * 32767));
  // Frame 20 is a quarter cycle: 1.6 is clipped to 1.0, which is written as 32767.
  EXPECT_EQ(at(20, 0), 32767);  // the peak, clipped
  for (std::size_t frame = 0; frame < 21; ++frame) EXPECT_EQ(at(frame, 0), at(frame, 1));
}

TEST(SimSound, RecordingsAreResampledMappedAndLooped) {
  const auto mono =
      read_wav(wav_file(wave_format(kWaveFormatIeeeFloat, 1, 8000, 32), float32({0.0f, 0.5f})));
  ASSERT_TRUE(mono);
  const SimSound sound = *mono;
  const auto stereo16k = sample_layout(wave_format(kWaveFormatIeeeFloat, 2, 16000, 32));
  std::vector<std::uint8_t> out(5 * 2 * 4);
  // Output frame n reads file position n/2: 0 gives 0, 0.5 gives 0.25, 1 gives 0.5, 1.5 lies
  // between the last sample and the first again (0.25), and 2 wraps to 0.
  render_sounds({&sound, 1}, *stereo16k, 0, 5, out);
  // Twice the file's rate: halfway values between its samples, from the start again after
  // the end; a mono file plays on both channels.
  EXPECT_EQ(floats_of(out),
            (std::vector<float>{0, 0, 0.25f, 0.25f, 0.5f, 0.5f, 0.25f, 0.25f, 0, 0}));

  const auto stereo =
      read_wav(wav_file(wave_format(kWaveFormatIeeeFloat, 2, 8000, 32), float32({0.5f, -0.25f})));
  ASSERT_TRUE(stereo);
  const SimSound two_channels = *stereo;
  const auto mono8k = sample_layout(wave_format(kWaveFormatIeeeFloat, 1, 8000, 32));
  std::vector<std::uint8_t> mono_out(4);
  // Frame 7 of a one-frame file at its own rate loops back to that frame, and (0.5 − 0.25)/2 =
  // 0.125.
  render_sounds({&two_channels, 1}, *mono8k, 7, 1, mono_out);
  EXPECT_EQ(floats_of(mono_out), std::vector<float>{0.125f});  // the channels' average
}

// A stream's renderer copies from one rendered period: the bytes are those render_sounds
// writes, across the period's end and far into the stream.
TEST(SimSound, RendererRepeatsOnePeriodExactly) {
  const auto recording = read_wav(
      wav_file(wave_format(kWaveFormatIeeeFloat, 1, 22050, 32), float32({0.1f, -0.4f, 0.7f})));
  ASSERT_TRUE(recording);
  const auto float48k = sample_layout(extensible_format(1, 48000, 32, 32, kSubFormatIeeeFloat));
  const auto pcm16k = sample_layout(extensible_format(2, 16000, 16, 16, kSubFormatPcm));
  ASSERT_TRUE(float48k && pcm16k);
  struct Case {
    const char* name;
    std::vector<SimSound> sounds;
    SampleLayout layout;
    std::optional<std::uint64_t> period;  // of the first sound
  };
  // Periods are traced per case. 440 Hz at 48 kHz repeats after 48000/gcd(48000, 440) = 1200
  // frames, and 1000 Hz at 16 kHz after 16. The 3-frame recording at 22050 Hz maps output frame n
  // to n·147/320; at n = 320 that is 147 = 49·3 source frames, a whole number of loops.
  const std::vector<Case> cases = {
      {"tone 440 Hz at 48 kHz", {SimTone{440, 0.25}}, *float48k, 1200},
      {"two tones, PCM stereo", {SimTone{1000, 0.5}, SimTone{300, 0.6}}, *pcm16k, 16},
      {"resampled recording", {*recording}, *float48k, 320},
      {"fractional tone, not cached", {SimTone{440.5, 0.25}}, *float48k, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeat_frames(c.sounds.front(), c.layout.rate), c.period) << c.name;
    const SoundRenderer renderer(c.sounds, c.layout);
    // 1190 makes the 480-frame packet cross the 1200-frame period's end, and 4800017 lies far
    // beyond any period.
    for (const std::uint64_t first :
         {std::uint64_t{0}, std::uint64_t{1190}, std::uint64_t{4800017}}) {
      constexpr std::uint32_t kFrames = 480;
      std::vector<std::uint8_t> expected(kFrames * c.layout.block_align);
      std::vector<std::uint8_t> got(expected.size());
      render_sounds(c.sounds, c.layout, first, kFrames, expected);
      // The renderer copies from its period or renders directly, and either way must equal the
      // reference.
      renderer.render(first, kFrames, got);
      EXPECT_EQ(got, expected) << c.name << " from frame " << first;
    }
  }
}

// A packet of at most 10 ms is a view of the renderer's period, holding what render
// writes, wherever in the period it starts; sounds that do not repeat have no view.
TEST(SimSound, RendererViewsPacketsOfTenMillisecondsInItsPeriod) {
  const auto float48k = sample_layout(extensible_format(1, 48000, 32, 32, kSubFormatIeeeFloat));
  const auto pcm16k = sample_layout(extensible_format(2, 16000, 16, 16, kSubFormatPcm));
  ASSERT_TRUE(float48k && pcm16k);
  struct Case {
    const char* name;
    std::vector<SimSound> sounds;
    SampleLayout layout;
    bool repeats;
  };
  const std::vector<Case> cases = {
      {"tone 440 Hz at 48 kHz, period 1200", {SimTone{440, 0.25}}, *float48k, true},
      {"tone 1000 Hz at 48 kHz, period 48", {SimTone{1000, 0.25}}, *float48k, true},
      {"two tones, PCM stereo, period 16", {SimTone{1000, 0.5}, SimTone{300, 0.6}}, *pcm16k, true},
      {"fractional tone", {SimTone{440.5, 0.25}}, *float48k, false},
  };
  for (const Case& c : cases) {
    const SoundRenderer renderer(c.sounds, c.layout);
    // rate/100 is 10 ms: 480 frames at 48 kHz and 160 at 16 kHz, the longest packet a view is
    // promised for.
    const std::uint32_t frames = c.layout.rate / 100;
    // Stepping by 7 lands at many offsets inside each period, and past its end for the shorter
    // ones.
    for (std::uint64_t first = 0; first < 2500; first += 7) {
      const std::uint8_t* view = renderer.view(first, frames);
      if (!c.repeats) {
        EXPECT_EQ(view, nullptr) << c.name;
        // A sound without a period has no view at any start, so the first start is enough.
        break;
      }
      ASSERT_NE(view, nullptr) << c.name << " from frame " << first;
      std::vector<std::uint8_t> expected(std::size_t{frames} * c.layout.block_align);
      render_sounds(c.sounds, c.layout, first, frames, expected);
      // The view must hold frames × block align bytes equal to what render_sounds writes there.
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), view))
          << c.name << " from frame " << first;
    }
  }
}

TEST(SimSound, WavPathsAreFoundFromTheMachineFile) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("zarn-sim-sound-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(directory / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  write("voice.wav", wav_file(wave_format(kWaveFormatPcm, 1, 8000, 16), pcm16({1, 2, 3})));
  // Four bytes is shorter than any RIFF header, so reading this file fails.
  write("broken.wav", {'R', 'I', 'F', 'F'});
  const auto machine_with = [&](std::string_view wav) {
    // The machine file names the WAV by a bare file name, and it is found beside the machine file
    // in `directory`.
    std::ofstream(directory / "machine.json")
        << R"({"audio": {"processes": [{"pid": 1, "image_path": null, "plays": {"wav": ")" << wav
        << R"("}}]}})";
    return load_machine_file(directory / "machine.json");
  };

  const auto good = machine_with("voice.wav");
  ASSERT_TRUE(good) << good.error().full();
  const auto& plays = (*good).audio->processes[0].plays;
  // A "plays" entry with "wav" becomes the recording alternative, holding the file's three
  // samples.
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const SimRecording>>(plays));
  EXPECT_EQ(std::get<std::shared_ptr<const SimRecording>>(plays)->samples.size(), 3u);

  const auto broken = machine_with("broken.wav");
  ASSERT_FALSE(broken);
  // A bad WAV fails the whole machine file, and the error carries the JSON path of the entry and
  // the file's full path.
  EXPECT_EQ(broken.error().full(),
            "audio.processes[0].plays.wav: " + (directory / "broken.wav").string() +
                " is not a RIFF WAVE file");
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace zarn::platform::sim
