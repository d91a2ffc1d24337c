/*
 * Checks parse_mix_format against a table of plain and extensible formats: the layout of each one
 * it accepts and the exact error text of each one it rejects. It then checks how a cut-short
 * extension is clipped and pins the byte layout of contract_pcm_format. Plain headers come from
 * wave_format, and extensible ones come from the simulator's extensible_format.
 */
#include "audio/capture/mix_format.hpp"

#include <gtest/gtest.h>

#include "platform/sim/core_audio.hpp"

namespace zarn::audio {
namespace {

using platform::kSubFormatIeeeFloat;
using platform::kSubFormatPcm;
using platform::wave_format;
using platform::WaveFormatBytes;
using platform::WaveSubFormat;
using platform::sim::extensible_format;

// A sub-format the parser does not accept, used to reach the error text that prints the GUID
// through guid_text.
constexpr WaveSubFormat kSubFormatAdpcm = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The PCM sub-format's first byte with a foreign tail (a vendor GUID).
constexpr WaveSubFormat kSubFormatVendor = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x72};

// One table row: a label for SCOPED_TRACE, the input bytes, and either the expected layout or,
// when layout is empty, the expected error text.
struct Case {
  std::string_view what;
  WaveFormatBytes format;
  std::optional<SampleLayout> layout;
  std::string_view error;  // when no layout
};

TEST(MixFormat, ParsesTheContainerOfEachSupportedFormat) {
  // Extensible rows pass channels, rate, container bits and valid bits; the "24 valid in 32" row
  // expects I32 because only the container size counts. A trailing argument sets cbSize, which
  // drives the short and longer-extension rows.
  const Case cases[] = {
      {"pcm 16", wave_format(1, 1, 16000, 16), SampleLayout{16000, 1, SampleFormat::I16}, ""},
      {"pcm 24", wave_format(1, 2, 44100, 24), SampleLayout{44100, 2, SampleFormat::I24}, ""},
      {"pcm 32", wave_format(1, 2, 48000, 32), SampleLayout{48000, 2, SampleFormat::I32}, ""},
      {"float 32", wave_format(3, 2, 48000, 32), SampleLayout{48000, 2, SampleFormat::F32}, ""},
      {"extensible float", extensible_format(2, 48000, 32, 32, kSubFormatIeeeFloat),
       SampleLayout{48000, 2, SampleFormat::F32}, ""},
      {"extensible pcm 24 valid in 32", extensible_format(6, 96000, 32, 24, kSubFormatPcm),
       SampleLayout{96000, 6, SampleFormat::I32}, ""},
      {"extensible pcm 16", extensible_format(1, 8000, 16, 16, kSubFormatPcm),
       SampleLayout{8000, 1, SampleFormat::I16}, ""},
      // An extension longer than WAVEFORMATEXTENSIBLE's is fine.
      {"extensible with more", extensible_format(2, 48000, 32, 32, kSubFormatIeeeFloat, 30),
       SampleLayout{48000, 2, SampleFormat::F32}, ""},

      {"pcm 8", wave_format(1, 1, 8000, 8), std::nullopt,
       "unsupported sample container: float=false bits=8"},
      {"float 64", wave_format(3, 2, 48000, 64), std::nullopt,
       "unsupported sample container: float=true bits=64"},
      {"extensible float 24", extensible_format(2, 48000, 24, 24, kSubFormatIeeeFloat),
       std::nullopt, "unsupported sample container: float=true bits=24"},
      {"extensible short", extensible_format(2, 48000, 32, 32, kSubFormatPcm, 10), std::nullopt,
       "WAVEFORMATEXTENSIBLE with short cbSize 10"},
      {"extensible without extension", extensible_format(2, 48000, 32, 32, kSubFormatPcm, 0),
       std::nullopt, "WAVEFORMATEXTENSIBLE with short cbSize 0"},
      {"extensible adpcm", extensible_format(2, 48000, 16, 16, kSubFormatAdpcm), std::nullopt,
       "unsupported WAVEFORMATEXTENSIBLE sub-format 00000002-0000-0010-8000-00AA00389B71"},
      {"extensible vendor", extensible_format(2, 48000, 16, 16, kSubFormatVendor), std::nullopt,
       "unsupported WAVEFORMATEXTENSIBLE sub-format 00000001-0000-0010-8000-00AA00389B72"},
      {"adpcm tag", wave_format(2, 2, 48000, 4), std::nullopt, "unsupported wFormatTag 2"},
      {"mp3 tag", wave_format(0x55, 2, 48000, 0), std::nullopt, "unsupported wFormatTag 85"},
      {"no channels", wave_format(1, 0, 48000, 16), std::nullopt, "degenerate mix format"},
      {"rate 0", wave_format(3, 2, 0, 32), std::nullopt, "degenerate mix format"},
      {"extensible no channels", extensible_format(0, 48000, 32, 32, kSubFormatIeeeFloat),
       std::nullopt, "degenerate mix format"},
      // The container is judged before the channel count.
      {"pcm 8 no channels", wave_format(1, 0, 8000, 8), std::nullopt,
       "unsupported sample container: float=false bits=8"},
      {"truncated", WaveFormatBytes(10, 0), std::nullopt, "degenerate mix format"},
  };
  // Each row is traced by its label. An accepted row prints the parse error if parsing fails, and
  // a rejected row compares the whole error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = parse_mix_format(c.format);
    if (c.layout) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().full();
      EXPECT_EQ(*parsed, *c.layout);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().full(), c.error);
    }
  }
}

// cbSize still claims the whole extension, but only 8 bytes follow the header. The parser clamps
// to the bytes present, so the message reports 8, not the declared size.
TEST(MixFormat, ExtensionCutShortCountsOnlyTheBytesPresent) {
  // cbSize claims the full extension but the bytes end after 8 of them.
  WaveFormatBytes format = extensible_format(2, 48000, 32, 32, kSubFormatIeeeFloat);
  format.resize(platform::kWaveFormatExSize + 8);
  EXPECT_EQ(parse_mix_format(format).error().full(), "WAVEFORMATEXTENSIBLE with short cbSize 8");
}

// Pins the contract format byte for byte, checks that it equals wave_format with the same
// arguments, and checks that it parses back to 16 kHz mono I16.
TEST(MixFormat, ContractFormatIsSixteenKilohertzMonoPcm) {
  const WaveFormatBytes expected = {
      0x01, 0x00,              // wFormatTag: PCM
      0x01, 0x00,              // nChannels: 1
      0x80, 0x3E, 0x00, 0x00,  // nSamplesPerSec: 16000
      0x00, 0x7D, 0x00, 0x00,  // nAvgBytesPerSec: 32000
      0x02, 0x00,              // nBlockAlign: 2
      0x10, 0x00,              // wBitsPerSample: 16
      0x00, 0x00,              // cbSize: 0
  };
  EXPECT_EQ(contract_pcm_format(), expected);
  EXPECT_EQ(contract_pcm_format(), wave_format(1, 1, 16000, 16));
  // Round trip: the format the engine is asked for parses to the layout the pipeline works with.
  EXPECT_EQ(*parse_mix_format(contract_pcm_format()), (SampleLayout{16000, 1, SampleFormat::I16}));
}

}  // namespace
}  // namespace zarn::audio
