/*
 * Checks conversion against hand-worked vectors for each format and channel count, that a
 * resampling converter gives the same output whether audio arrives as one packet or as packet,
 * silence, packet, and the layout helpers.
 */
#include "audio/convert.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace zarn::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// Copies the values' object bytes in native order, which on the little-endian builds that
// convert.cpp asserts matches packet byte order.
template <class T>
Bytes bytes_of(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Concatenation, used to append partial samples to a case's bytes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct PacketCase {
  const char* name;
  SampleLayout layout;
  Bytes bytes;
  Samples expected;
  friend void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }
};

class ConvertPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(ConvertPacket, Vectors) {
  const PacketCase& c = GetParam();
  Converter converter(c.layout);
  // Starting with 42 in out checks that convert_packet appends rather than replaces.
  Samples out = {42};  // appended to
  convert_packet(converter, c.bytes, out);
  Samples expected = {42};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(out, expected);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// The i16_stereo expectations are pair means rounded half away from zero: (1+2)/2 = 1.5 gives 2,
// and (32767-32768)/2 = -0.5 gives -1. Full scale lands on 32767 and -32767 in both directions, so
// -1.0 never reaches -32768. Otherwise a sample s becomes s x 32768; 0.25 gives 8192. In
// i24_stereo, 0.5 and 0.25 average to 0.375, and 0.375 x 32768 = 12288. NaN becomes 0 and
// infinities saturate. In f32_stereo a frame with one NaN and 0.5 still gives 0. 2^-23 gives 2^-8,
// which rounds to 0.
INSTANTIATE_TEST_SUITE_P(
    Convert, ConvertPacket,
    ::testing::Values(PacketCase{"i16_stereo",
                                 {16000, 2, SampleFormat::I16},
                                 bytes_of<std::int16_t>({1, 2, -1, -2, 32767, -32768}),
                                 {2, -2, -1}},
                      PacketCase{"i16_odd_byte_lost",
                                 {16000, 1, SampleFormat::I16},
                                 bytes_of<std::int16_t>({7, -8}) + Bytes{0x55},
                                 {7, -8}},
                      // 24-bit: b0 * 2^8 + b1 * 2^16 + b2 * 2^24 as signed 32-bit, times 2^-31.
                      PacketCase{"i24_mono",
                                 {16000, 1, SampleFormat::I24},
                                 Bytes{0x00, 0x00, 0x40,  // +0.5
                                       0x00, 0x00, 0x80,  // -1.0
                                       0xFF, 0xFF, 0x7F,  // just below +1.0
                                       0x00, 0x00, 0xC0,  // -0.5
                                       0x01, 0x00, 0x00,  // 2^-23
                                       0xAA, 0xBB},       // partial sample ignored
                                 {16384, -32767, 32767, -16384, 0}},
                      PacketCase{"i24_stereo",
                                 {16000, 2, SampleFormat::I24},
                                 Bytes{0x00, 0x00, 0x40, 0x00, 0x00, 0x20},
                                 {12288}},
                      PacketCase{
                          "i32_saturates",
                          {16000, 1, SampleFormat::I32},
                          bytes_of<std::int32_t>({kI32Max, kI32Min, 0x40000000, -0x40000000, 0}) +
                              Bytes{1, 2, 3},
                          {32767, -32767, 16384, -16384, 0}},
                      PacketCase{"f32_nan_inf_and_tail",
                                 {16000, 1, SampleFormat::F32},
                                 bytes_of<float>({kNaN, 2.0f, -kInf, 0.25f}) + Bytes{1, 2, 3},
                                 {0, 32767, -32767, 8192}},
                      PacketCase{"f32_stereo",
                                 {16000, 2, SampleFormat::F32},
                                 bytes_of<float>({1.0f, 1.0f, 0.5f, -0.5f, kNaN, 0.5f}),
                                 {32767, 0, 0}},
                      // 48 kHz keeps every third mono sample.
                      PacketCase{"i16_48k_resampled",
                                 {48000, 1, SampleFormat::I16},
                                 bytes_of<std::int16_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                                 {0, 3, 6, 9}},
                      PacketCase{"empty", {48000, 2, SampleFormat::F32}, Bytes{}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Converting everything as one packet must equal packet, silence, packet, which shows that
// convert_silence feeds zeros through the same resampler without resetting it. The 2333 frames at
// 44100 Hz should give about 2333 x 16000 / 44100 = 846.4 samples, and the check allows a
// difference of 1.
TEST(Convert, ResamplerStateRunsOnAcrossPacketsAndSilence) {
  const SampleLayout layout{44100, 2, SampleFormat::I16};
  std::vector<std::int16_t> interleaved;
  // 2000 interleaved samples make 1000 stereo frames; k x 13 peaks at 25987, within int16.
  for (int k = 0; k < 2 * 1000; ++k) interleaved.push_back(static_cast<std::int16_t>(k * 13));
  const std::uint32_t silent_frames = 333;

  // One continuous packet holding everything, silence as zero frames.
  Converter whole(layout);
  std::vector<std::int16_t> all = interleaved;
  // The 333 silent stereo frames are 666 zero samples in the whole packet.
  all.insert(all.end(), 2 * silent_frames, 0);
  all.insert(all.end(), interleaved.begin(), interleaved.end());
  Bytes all_bytes(all.size() * 2);
  std::memcpy(all_bytes.data(), all.data(), all_bytes.size());
  Samples expected;
  convert_packet(whole, all_bytes, expected);

  // The same as packet, silence, packet.
  Converter split(layout);
  Bytes packet(interleaved.size() * 2);
  std::memcpy(packet.data(), interleaved.data(), packet.size());
  Samples actual;
  convert_packet(split, packet, actual);
  convert_silence(split, silent_frames, actual);
  convert_packet(split, packet, actual);

  EXPECT_TRUE(whole.resamples());
  EXPECT_EQ(actual, expected);
  EXPECT_NEAR(static_cast<double>(actual.size()), 2333 * 16000.0 / 44100, 1.0);
}

TEST(Convert, SilenceAt16kIsZeros) {
  // At 16000 Hz there is no resampler, so six-channel silence appends exactly 3 zeros, one per
  // frame.
  Converter converter({16000, 6, SampleFormat::F32});
  EXPECT_FALSE(converter.resamples());
  Samples out = {9};
  convert_silence(converter, 3, out);
  EXPECT_EQ(out, (Samples{9, 0, 0, 0}));
}

TEST(Convert, LayoutTexts) {
  const SampleLayout layout{48000, 2, SampleFormat::F32};
  EXPECT_EQ(debug_text(layout), "SampleLayout { rate: 48000, channels: 2, format: F32 }");
  // 2 channels x 4 bytes make 8 per frame; 6 channels x 3 bytes make 18.
  EXPECT_EQ(layout.bytes_per_frame(), 8u);
  EXPECT_EQ((SampleLayout{44100, 6, SampleFormat::I24}.bytes_per_frame()), 18u);
  EXPECT_EQ(to_string(SampleFormat::I16), "I16");
  EXPECT_EQ(to_string(SampleFormat::I24), "I24");
  EXPECT_EQ(to_string(SampleFormat::I32), "I32");
  EXPECT_EQ(static_cast<int>(SampleFormat::F32), 3);
}

}  // namespace
}  // namespace zarn::audio
