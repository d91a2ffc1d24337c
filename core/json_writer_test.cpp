/*
 * Tests the writer's output byte for byte: compact structure with commas placed automatically,
 * integer limits, string escaping for values and keys alike, the float forms at the plain/exponent
 * boundaries, and a randomized check that each finite float and double formats to text that reads
 * back to the same bits.
 */
#include "core/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zarn::core {
namespace {

TEST(JsonWriterTest, CompactStructureInCallerOrder) {
  // The writer appends, so the existing "prefix:" stays in front of the output.
  std::string out = "prefix:";
  JsonWriter w(out);
  // Keys stay in call order ("z" before "a"), and empty containers and raw JSON each count as a
  // single value for comma placement.
  w.begin_object()
      .key("incarnation")
      .string("i")
      .key("type")
      .string("tavrel.devices")
      .key("capture")
      .begin_array()
      .begin_object()
      .key("z")
      .boolean(true)
      .key("a")
      .null()
      .end_object()
      .begin_object()
      .end_object()
      .end_array()
      .key("render_sessions")
      .begin_array()
      .end_array()
      .key("n")
      .begin_array()
      .integer(-5)
      .unsigned_integer(7)
      .float32(0.5f)
      .float64(2.0)
      .end_array()
      .key("raw")
      .raw("{\"x\":1}")
      .end_object();
  EXPECT_EQ(out,
            "prefix:{\"incarnation\":\"i\",\"type\":\"tavrel.devices\","
            "\"capture\":[{\"z\":true,\"a\":null},{}],\"render_sessions\":[],"
            "\"n\":[-5,7,0.5,2.0],\"raw\":{\"x\":1}}");
}

TEST(JsonWriterTest, TopLevelScalarsAndIntegerLimits) {
  const auto write = [](auto&& fn) {
    std::string out;
    JsonWriter w(out);
    fn(w);
    return out;
  };
  // A lone top-level value gets no separators; the int64 minimum is the widest signed integer
  // text.
  EXPECT_EQ(write([](JsonWriter& w) { w.integer(std::numeric_limits<std::int64_t>::min()); }),
            "-9223372036854775808");
  EXPECT_EQ(write([](JsonWriter& w) { w.integer(0); }), "0");
  EXPECT_EQ(write([](JsonWriter& w) { w.unsigned_integer(UINT64_MAX); }), "18446744073709551615");
  EXPECT_EQ(write([](JsonWriter& w) { w.boolean(false); }), "false");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a \"quoted\" \\ path/", R"("a \"quoted\" \\ path/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"say \"hi\"\\\nend\x01", R"("say \"hi\"\\\nend\u0001")"},
      {"\x7f \xC3\xA9 \xF0\x9F\x98\x80", "\"\x7f \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad \xFF\xC3 bytes", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\""},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter(out).string(c.text);
    EXPECT_EQ(out, c.json);
    std::string key_out;
    // Each text is also written as a key, so keys must use exactly the same escaping as values.
    JsonWriter(key_out).begin_object().key(c.text).null().end_object();
    EXPECT_EQ(key_out, "{" + c.json + ":null}");
  }
}

TEST(JsonWriterTest, Float32Forms) {
  struct Case {
    float value;
    std::string text;
  };
  // For float, plain form holds up to 13 integer digits (1e12 is plain, 1e13 is not) and goes down
  // to 0.000001 (1e-7 switches to exponent form); 1/3 shows the shortest digits of the float, not
  // of a double.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {123456.0f, "123456.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {0.0012345678f, "0.0012345678"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.25e-7f, "1.25e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_float32(c.value), c.text) << c.text;
  }
}

TEST(JsonWriterTest, Float64Forms) {
  struct Case {
    double value;
    std::string text;
  };
  // For double, plain form stops at 16 integer digits (1e15 is plain, 1e16 is not) and at 0.00001
  // (1e-6 switches); 0.1 + 0.2 keeps every digit needed to read back as that sum.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {-1e-7, "-1e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_float64(c.value), c.text) << c.text;
  }
}

// Every finite value reads back as itself, and a whole number always shows a point.
template <class Float, class Bits>
void check_round_trip(std::string (*format)(Float)) {
  // A fixed seed and a multiply-add step make the 20000 draws the same on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The top bits of the state, as many as the type has, are used as its bit pattern, so
    // subnormals and negative zero can also come up.
    const auto value = std::bit_cast<Float>(static_cast<Bits>(state >> (64 - 8 * sizeof(Bits))));
    if (!std::isfinite(value)) continue;
    const std::string text = format(value);
    Float back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(end, text.data() + text.size()) << text;
    // Comparing bits rather than values also requires -0.0 to read back with its sign.
    ASSERT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(value)) << text;
    // Whole numbers must show a point or an exponent so that they still read as floats.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    ++checked;
  }
  // Non-finite draws are skipped, and this count fails the test if most draws were skipped.
  EXPECT_GT(checked, 10000);
}

TEST(JsonWriterTest, FloatsRoundTrip) {
  check_round_trip<float, std::uint32_t>(format_json_float32);
  check_round_trip<double, std::uint64_t>(format_json_float64);
}

}  // namespace
}  // namespace zarn::core
