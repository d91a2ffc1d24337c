#include "support/support_zip/testing/zip_reader.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include "core/byte_order.hpp"

namespace zarn::host::support_zip::testing {
namespace {

using core::read_le16;
using core::read_le32;

[[nodiscard]] core::Result<std::string> inflate_raw(std::span<const std::uint8_t> data,
                                                    std::size_t expected) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return core::fail("inflateInit2");
  std::string out(expected, '\0');
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && stream.avail_out == 0;
  inflateEnd(&stream);
  if (!whole) return core::fail(fmt::format("inflate ended with {}", result));
  return out;
}

[[nodiscard]] core::Result<void> check_local_header(std::span<const std::uint8_t> archive,
                                                    ZipEntry& entry) {
  const std::size_t at = entry.header_offset;
  if (at + 30 > archive.size() || read_le32(archive, at) != 0x04034b50) {
    return core::fail("no local header at " + std::to_string(at));
  }
  if (read_le16(archive, at + 6) != entry.flags || read_le16(archive, at + 8) != entry.method ||
      read_le16(archive, at + 10) != entry.dos_time ||
      read_le16(archive, at + 12) != entry.dos_date) {
    return core::fail("local header differs from the central one: " + entry.name);
  }
  const std::size_t name_length = read_le16(archive, at + 26);
  const std::size_t extra_length = read_le16(archive, at + 28);
  const std::size_t data_at = at + 30 + name_length + extra_length;
  if (data_at + entry.compressed_size + 16 > archive.size()) return core::fail("data cut short");
  const std::string name(archive.begin() + static_cast<std::ptrdiff_t>(at + 30),
                         archive.begin() + static_cast<std::ptrdiff_t>(at + 30 + name_length));
  if (name != entry.name) return core::fail("local name differs: " + name);
  auto data = inflate_raw(archive.subspan(data_at, entry.compressed_size), entry.uncompressed_size);
  if (!data) return std::unexpected(data.error());
  if (crc32(0, reinterpret_cast<const Bytef*>(data->data()), static_cast<uInt>(data->size())) !=
      entry.crc) {
    return core::fail("CRC mismatch: " + entry.name);
  }
  // The data descriptor with its signature follows the data.
  const std::size_t descriptor_at = data_at + entry.compressed_size;
  if (read_le32(archive, descriptor_at) != 0x08074b50 ||
      read_le32(archive, descriptor_at + 4) != entry.crc ||
      read_le32(archive, descriptor_at + 8) != entry.compressed_size ||
      read_le32(archive, descriptor_at + 12) != entry.uncompressed_size) {
    return core::fail("data descriptor differs: " + entry.name);
  }
  entry.data = std::move(*data);
  return {};
}

}  // namespace

core::Result<std::vector<ZipEntry>> read_zip(std::span<const std::uint8_t> archive) {
  if (archive.size() < 22) return core::fail("too short");
  const std::size_t end_at = archive.size() - 22;
  if (read_le32(archive, end_at) != 0x06054b50) return core::fail("no end record at the end");
  const std::size_t count = read_le16(archive, end_at + 10);
  const std::size_t directory_size = read_le32(archive, end_at + 12);
  std::size_t at = read_le32(archive, end_at + 16);
  if (read_le16(archive, end_at + 8) != count || read_le16(archive, end_at + 20) != 0) {
    return core::fail("end record counts or comment");
  }
  if (at + directory_size != end_at)
    return core::fail("central directory does not end at the end record");
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > end_at || read_le32(archive, at) != 0x02014b50) {
      return core::fail("no central header " + std::to_string(i));
    }
    ZipEntry entry;
    entry.version_made_by = read_le16(archive, at + 4);
    entry.version_needed = read_le16(archive, at + 6);
    entry.flags = read_le16(archive, at + 8);
    entry.method = read_le16(archive, at + 10);
    entry.dos_time = read_le16(archive, at + 12);
    entry.dos_date = read_le16(archive, at + 14);
    entry.crc = read_le32(archive, at + 16);
    entry.compressed_size = read_le32(archive, at + 20);
    entry.uncompressed_size = read_le32(archive, at + 24);
    const std::size_t name_length = read_le16(archive, at + 28);
    entry.extra_length = read_le16(archive, at + 30);
    const std::size_t comment_length = read_le16(archive, at + 32);
    entry.external_attributes = read_le32(archive, at + 38);
    entry.header_offset = read_le32(archive, at + 42);
    entry.name.assign(archive.begin() + static_cast<std::ptrdiff_t>(at + 46),
                      archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_length));
    at += 46 + name_length + entry.extra_length + comment_length;
    if (entry.method != 8) return core::fail("not Deflate: " + entry.name);
    if (auto checked = check_local_header(archive, entry); !checked) {
      return std::unexpected(checked.error());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zarn::host::support_zip::testing
