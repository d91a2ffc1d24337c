/*
 * Tests ZipWriter by writing archives into memory and reading them back with the test reader.
 * Names, bytes and the fixed header settings must survive, and each entry's stored data must be
 * exactly one zlib raw Deflate stream at level 6 however the writes are split. Parameterized cases
 * shrink ZipLimits so each field check fires on a small archive, and a sink with a byte budget
 * ends an archive mid-write.
 */
#include "support/support_zip/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/support_zip/testing/zip_reader.hpp"

namespace zarn::host::support_zip {
namespace {

using ::testing::HasSubstr;

// Keeps every byte and counts the calls, so a test can see how many writes the writer made.
struct MemorySink final : ByteSink {
  core::Result<void> write(std::span<const std::uint8_t> more) override {
    ++writes;
    bytes.insert(bytes.end(), more.begin(), more.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
  int writes = 0;
};

// Takes `budget` bytes, then fails every write.
struct FailingSink final : ByteSink {
  explicit FailingSink(std::size_t budget_bytes) : budget(budget_bytes) {}
  core::Result<void> write(std::span<const std::uint8_t> more) override {
    // A write that does not fit the remaining budget is refused whole: none of its bytes are
    // taken.
    if (more.size() > budget) return core::fail("disk full");
    budget -= more.size();
    return {};
  }
  std::size_t budget;
};

// std::mt19937's sequence is fixed by the standard, so a seed gives the same bytes everywhere; the
// cast keeps each draw's low 8 bits.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

std::string log_lines(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "2026-01-01T00:00:00.000000Z INFO tavrel_host::session capture tick n=" +
            std::to_string(i) + "\n";
  }
  // The loop stops after the line that passes `size`, so this cuts that last line short to make
  // the length exact.
  text.resize(size);
  return text;
}

TEST(ZipWriterTest, EntriesReadBackWithTheFixedSettingsInOrder) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"logs/zarn-tavrel.log", log_lines(300'000)},  // several sink writes
      {"logs/noise.bin", noise(150'000, 7)},         // incompressible
      {"empty.txt", ""},
      {"logs/caf\xc3\xa9.log", "x\n"},  // a non-ASCII name
  };
  MemorySink sink;
  ZipWriter zip(sink);
  for (const auto& [name, data] : inputs) {
    ASSERT_TRUE(zip.start_entry(name));
    // In pieces, as a log file is copied.
    for (std::size_t at = 0; at < data.size(); at += 8192) {
      ASSERT_TRUE(zip.write(std::string_view(data).substr(at, 8192)));
    }
  }
  ASSERT_TRUE(zip.finish());
  // Requires the writer to hand its bytes over in more than one sink write rather than all at
  // once.
  EXPECT_GT(sink.writes, 1);

  const auto entries = testing::read_zip(sink.bytes);
  ASSERT_TRUE(entries) << entries.error().full();
  ASSERT_EQ(entries->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& entry = (*entries)[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, inputs[i].first);
    EXPECT_EQ(entry.data, inputs[i].second);
    EXPECT_EQ(entry.method, 8);
    // A DOS date packs year minus 1980 in bits 9-15, month in 5-8 and day in 0-4: 1980-01-01 gives
    // 0<<9 | 1<<5 | 1 = 0x0021.
    EXPECT_EQ(entry.dos_date, 0x0021);
    EXPECT_EQ(entry.dos_time, 0);
    EXPECT_EQ(entry.external_attributes >> 16, 0100644u);
    EXPECT_EQ(entry.version_made_by >> 8, 3);  // Unix
    EXPECT_EQ(entry.version_needed, 20);
    EXPECT_EQ(entry.extra_length, 0);                // no ZIP64 or other extra fields
    EXPECT_EQ(entry.flags & 0x0001, 0);              // not encrypted
    // Only entry 3 has a byte outside ASCII in its name, so only it may carry general-purpose bit
    // 11.
    EXPECT_EQ((entry.flags & 0x0800) != 0, i == 3);  // UTF-8 name flag only where needed
  }
  // Level 6 on log text compresses well; noise does not grow by much.
  EXPECT_LT((*entries)[0].compressed_size, (*entries)[0].uncompressed_size / 5);
  EXPECT_LT((*entries)[1].compressed_size, (*entries)[1].uncompressed_size + 1024);
}

// zlib's raw Deflate at level 6 of `data`, in one stream: what the writer must give.
std::string raw_deflate(std::string_view data) {
  z_stream stream{};
  // Window bits -15 makes zlib emit raw Deflate with no zlib header or trailer; memory level 8 and
  // the default strategy complete the settings.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the whole output, so the single Z_FINISH call below must end the
  // stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// An entry's data as stored: after its local header (30 bytes, the name, no extra field).
std::string stored_data(std::span<const std::uint8_t> archive, const testing::ZipEntry& entry) {
  // Relies on an empty extra field, which the first test checks: data starts right after the fixed
  // 30-byte header and the name.
  const auto data =
      archive.subspan(entry.header_offset + 30 + entry.name.size(), entry.compressed_size);
  return {data.begin(), data.end()};
}

// Each entry is one Deflate stream of its bytes, whatever the split of the writes: pieces
// smaller and larger than the archive buffer, and one not dividing it.
TEST(ZipWriterTest, EachEntryIsOneDeflateStreamOfItsBytes) {
  const std::vector<std::string> contents = {
      log_lines(600'000) + noise(200'000, 11) + log_lines(700'077),
      noise(131'071, 12),
      "x",
  };
  // 100,003 divides none of the other sizes, and npos hands the whole entry over in one write:
  // substr takes the rest and at += npos ends the loop.
  for (const std::size_t piece :
       {std::size_t{8192}, std::size_t{100'003}, std::size_t{128 * 1024}, std::string::npos}) {
    SCOPED_TRACE(::testing::Message() << "writes of " << piece);
    MemorySink sink;
    ZipWriter zip(sink);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      ASSERT_TRUE(zip.start_entry("e" + std::to_string(i)));
      const std::string_view data = contents[i];
      for (std::size_t at = 0; at < data.size(); at += piece) {
        ASSERT_TRUE(zip.write(data.substr(at, piece)));
      }
    }
    ASSERT_TRUE(zip.finish());
    const auto entries = testing::read_zip(sink.bytes);
    ASSERT_TRUE(entries) << entries.error().full();
    ASSERT_EQ(entries->size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ((*entries)[i].data, contents[i]);
      // Byte equality with a one-shot deflate means any flush or restart mid-entry would change
      // the stored data and fail here.
      EXPECT_TRUE(stored_data(sink.bytes, (*entries)[i]) == raw_deflate(contents[i])) << i;
    }
  }
}

// Matches reach back across writes: a repeated 30 KiB of noise, written in 8 KiB pieces,
// costs little past its first copy.
TEST(ZipWriterTest, MatchesReachBackAcrossWrites) {
  std::string repeated;
  // 30 KiB fits within Deflate's 32 KiB window, so each repeat can be coded as matches back to the
  // copy before it.
  const std::string chunk = noise(30 * 1024, 13);
  while (repeated.size() < 512 * 1024) repeated += chunk;
  MemorySink sink;
  ZipWriter zip(sink);
  ASSERT_TRUE(zip.start_entry("repeated"));
  for (std::size_t at = 0; at < repeated.size(); at += 8192) {
    ASSERT_TRUE(zip.write(std::string_view(repeated).substr(at, 8192)));
  }
  ASSERT_TRUE(zip.finish());
  const auto entries = testing::read_zip(sink.bytes);
  ASSERT_TRUE(entries) << entries.error().full();
  EXPECT_EQ((*entries)[0].data, repeated);
  // Pieces compressed alone would each hold their 8 KiB in full.
  EXPECT_LT((*entries)[0].compressed_size, 2 * chunk.size());
}

TEST(ZipWriterTest, AnEmptyArchiveIsJustTheEndRecord) {
  MemorySink sink;
  ZipWriter zip(sink);
  ASSERT_TRUE(zip.finish());
  // With no entries the archive is only the end of central directory record: 22 bytes with an
  // empty comment.
  EXPECT_EQ(sink.bytes.size(), 22u);
  const auto entries = testing::read_zip(sink.bytes);
  ASSERT_TRUE(entries) << entries.error().full();
  EXPECT_TRUE(entries->empty());
}

// One field check per case: limits small enough that `entries` writes of `bytes_per_entry` bytes,
// repeated 'a' or noise, reach it, and the text its error must contain.
struct OverflowCase {
  const char* name;
  ZipLimits limits;
  int entries;
  std::size_t bytes_per_entry;
  bool compressible;
  const char* message;
};

class ZipWriterOverflowTest : public ::testing::TestWithParam<OverflowCase> {};

// A value past a field's limit fails the write before its header is written, and the
// writer refuses everything afterwards: no central directory with wrapped fields.
TEST_P(ZipWriterOverflowTest, FailsInsteadOfWrappingAField) {
  const auto& c = GetParam();
  MemorySink sink;
  ZipWriter zip(sink, c.limits);
  const std::string data =
      c.compressible ? std::string(c.bytes_per_entry, 'a') : noise(c.bytes_per_entry, 3);
  core::Result<void> result;
  // Stops at the first failure, so the error checked is the first one the writer reports.
  for (int i = 0; i < c.entries && result; ++i) {
    result = zip.start_entry("e" + std::to_string(i));
    if (result) result = zip.write(data);
  }
  if (result) result = zip.finish();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().full(), HasSubstr(c.message));
  EXPECT_FALSE(zip.finish());
  EXPECT_FALSE(zip.start_entry("after"));
  const std::string written(sink.bytes.begin(), sink.bytes.end());
  // Neither the central directory header signature nor the end record signature may appear:
  // nothing past the failure reached the sink.
  EXPECT_EQ(written.find("PK\x01\x02"), std::string::npos);
  EXPECT_EQ(written.find("PK\x05\x06"), std::string::npos);
}

// With at most 2 entries the third start_entry fails; 200,000 bytes of noise cannot shrink below
// 100,000, so the offset passes the limit during the data; at 40 the first entry's 30-byte header
// and name "e0" already take 32 bytes, so the second header cannot start in range; 100,000 'a's
// compress far below 50,000, leaving only the uncompressed size past its limit; at 45 one entry
// fits but the central directory would start past it.
INSTANTIATE_TEST_SUITE_P(
    Fields, ZipWriterOverflowTest,
    ::testing::Values(
        OverflowCase{"EntryCount",
                     {.max_size_or_offset = 0xFFFF'FFFEu, .max_entries = 2},
                     3,
                     10,
                     true,
                     "more than 2 entries"},
        OverflowCase{"ArchiveOffsetDuringData",
                     {.max_size_or_offset = 100'000},
                     1,
                     200'000,
                     false,
                     "archive offset"},
        OverflowCase{
            "LocalHeaderOffset", {.max_size_or_offset = 40}, 3, 1, true, "local header offset"},
        OverflowCase{"UncompressedSize",
                     {.max_size_or_offset = 50'000},
                     1,
                     100'000,
                     true,
                     "uncompressed size"},
        OverflowCase{"CentralDirectoryOffset",
                     {.max_size_or_offset = 45},
                     1,
                     1,
                     true,
                     "central directory offset"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ZipWriterTest, ASinkFailureEndsTheArchive) {
  // 1000 bytes is far below what 200,000 bytes of noise compress to, so a sink write fails during
  // write or at finish.
  FailingSink sink(1000);
  ZipWriter zip(sink);
  ASSERT_TRUE(zip.start_entry("noise"));
  core::Result<void> result = zip.write(noise(200'000, 5));
  if (result) result = zip.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "disk full");
  EXPECT_FALSE(zip.write(std::string_view("more")));
}

}  // namespace
}  // namespace zarn::host::support_zip
