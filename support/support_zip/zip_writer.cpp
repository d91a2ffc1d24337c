#include "support/support_zip/zip_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/byte_order.hpp"

namespace zarn::host::support_zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;

constexpr std::uint16_t kVersionNeeded = 20;               // 2.0: Deflate
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;  // Unix, 2.0
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;     // CRC and sizes follow the data
constexpr std::uint16_t kFlagUtf8Name = 1u << 11;          // the name is UTF-8
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                           // 00:00:00
constexpr std::uint16_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01: 0x0021
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;   // regular file, rw-r--r--

constexpr int kDeflateLevel = 6;
constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib header or trailer
constexpr int kDeflateMemLevel = 8;         // zlib's default

// Archive bytes are collected up to this size before they go to the sink.
constexpr std::size_t kBufferSize = 128 * 1024;
// zlib counts input in 32-bit units; larger spans go in slices.
constexpr std::size_t kMaxDeflateSlice = 1u << 30;

std::uint16_t entry_flags(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return static_cast<std::uint16_t>(kFlagDataDescriptor | (ascii ? 0 : kFlagUtf8Name));
}

void append_bytes(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Callers have checked every value against the limits first.
std::uint32_t u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(value);
}
std::uint16_t u16(std::uint64_t value) {
  return static_cast<std::uint16_t>(value);
}

std::vector<std::uint8_t> local_header(const std::string& name) {
  std::vector<std::uint8_t> out;
  out.reserve(kLocalHeaderSize + name.size());
  core::append_le32(out, kLocalHeaderSignature);
  core::append_le16(out, kVersionNeeded);
  core::append_le16(out, entry_flags(name));
  core::append_le16(out, kMethodDeflate);
  core::append_le16(out, kDosTime);
  core::append_le16(out, kDosDate);
  core::append_le32(out, 0);  // CRC, compressed and uncompressed size: in the descriptor
  core::append_le32(out, 0);
  core::append_le32(out, 0);
  core::append_le16(out, u16(name.size()));
  core::append_le16(out, 0);  // extra field length
  append_bytes(out, name);
  return out;
}

std::vector<std::uint8_t> data_descriptor(std::uint32_t crc, std::uint64_t compressed,
                                          std::uint64_t uncompressed) {
  std::vector<std::uint8_t> out;
  core::append_le32(out, kDataDescriptorSignature);
  core::append_le32(out, crc);
  core::append_le32(out, u32(compressed));
  core::append_le32(out, u32(uncompressed));
  return out;
}

void append_central_header(std::vector<std::uint8_t>& out, const std::string& name,
                           std::uint32_t crc, std::uint64_t compressed, std::uint64_t uncompressed,
                           std::uint64_t header_offset) {
  core::append_le32(out, kCentralHeaderSignature);
  core::append_le16(out, kVersionMadeBy);
  core::append_le16(out, kVersionNeeded);
  core::append_le16(out, entry_flags(name));
  core::append_le16(out, kMethodDeflate);
  core::append_le16(out, kDosTime);
  core::append_le16(out, kDosDate);
  core::append_le32(out, crc);
  core::append_le32(out, u32(compressed));
  core::append_le32(out, u32(uncompressed));
  core::append_le16(out, u16(name.size()));
  core::append_le16(out, 0);  // extra field length
  core::append_le16(out, 0);  // comment length
  core::append_le16(out, 0);  // disk number
  core::append_le16(out, 0);  // internal attributes
  core::append_le32(out, kExternalAttributes);
  core::append_le32(out, u32(header_offset));
  append_bytes(out, name);
}

std::vector<std::uint8_t> end_record(std::uint64_t entries, std::uint64_t directory_size,
                                     std::uint64_t directory_offset) {
  std::vector<std::uint8_t> out;
  core::append_le32(out, kEndRecordSignature);
  core::append_le16(out, 0);  // this disk
  core::append_le16(out, 0);  // disk of the central directory
  core::append_le16(out, u16(entries));
  core::append_le16(out, u16(entries));
  core::append_le32(out, u32(directory_size));
  core::append_le32(out, u32(directory_offset));
  core::append_le16(out, 0);  // comment length
  return out;
}

}  // namespace

ZipWriter::ZipWriter(ByteSink& sink, ZipLimits limits)
    : sink_(sink),
      limits_(limits),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

ZipWriter::~ZipWriter() {
  if (deflate_ready_) deflateEnd(&deflate_);
}

core::Result<void> ZipWriter::ready() const {
  if (failed_) return core::fail("zip writer failed earlier");
  if (finished_) return core::fail("zip archive already finished");
  return {};
}

core::Result<void> ZipWriter::failed(core::Error error) {
  failed_ = true;
  return std::unexpected(std::move(error));
}

core::Result<void> ZipWriter::check_field(std::uint64_t value, std::string_view what) const {
  if (value <= limits_.max_size_or_offset) return {};
  return core::fail(fmt::format("zip archive too large without ZIP64: {} {} exceeds {}", what,
                                value, limits_.max_size_or_offset));
}

core::Result<void> ZipWriter::start_entry(std::string_view name) {
  if (auto ok = ready(); !ok) return ok;
  if (entry_open_) {
    if (auto ended = end_entry(); !ended) return ended;
  }
  if (entries_.size() + 1 > limits_.max_entries) {
    return failed(core::Error(fmt::format(
        "zip archive too large without ZIP64: more than {} entries", limits_.max_entries)));
  }
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return failed(core::Error(fmt::format("zip entry name too long: {} bytes", name.size())));
  }
  if (auto fits = check_field(offset_, "local header offset"); !fits) return failed(fits.error());

  if (!deflate_ready_) {
    if (deflateInit2(&deflate_, kDeflateLevel, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return failed(core::Error("deflate could not start"));
    }
    deflate_ready_ = true;
  } else if (deflateReset(&deflate_) != Z_OK) {
    return failed(core::Error("deflate could not restart"));
  }

  entries_.push_back(Entry{.name = std::string(name), .crc = 0, .header_offset = offset_});
  entry_open_ = true;
  return put(local_header(entries_.back().name));
}

core::Result<void> ZipWriter::write(std::span<const std::uint8_t> bytes) {
  if (auto ok = ready(); !ok) return ok;
  if (!entry_open_) return failed(core::Error("zip data written outside an entry"));
  Entry& entry = entries_.back();
  while (!bytes.empty()) {
    const auto slice = bytes.first(std::min(bytes.size(), kMaxDeflateSlice));
    entry.crc =
        static_cast<std::uint32_t>(crc32(entry.crc, slice.data(), static_cast<uInt>(slice.size())));
    entry.uncompressed += slice.size();
    deflate_.next_in = const_cast<Bytef*>(slice.data());
    deflate_.avail_in = static_cast<uInt>(slice.size());
    if (auto deflated = deflate_input(Z_NO_FLUSH); !deflated) return deflated;
    bytes = bytes.subspan(slice.size());
  }
  return {};
}

core::Result<void> ZipWriter::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Runs deflate on the pending input, its output going straight into the buffer, until
// the input is taken (or, with Z_FINISH, the stream has ended).
core::Result<void> ZipWriter::deflate_input(int flush) {
  Entry& entry = entries_.back();
  while (true) {
    if (buffered_ == kBufferSize) {
      if (auto drained = drain_buffer(); !drained) return drained;
    }
    const std::size_t room = kBufferSize - buffered_;
    deflate_.next_out = buffer_.get() + buffered_;
    deflate_.avail_out = static_cast<uInt>(room);
    const int result = deflate(&deflate_, flush);
    if (result == Z_STREAM_ERROR) return failed(core::Error("deflate failed"));
    const std::size_t produced = room - deflate_.avail_out;
    buffered_ += produced;
    offset_ += produced;
    entry.compressed += produced;
    // Data always has a header after it (a descriptor, the central directory) whose
    // offset could not be written once the data passes the limit: fail here at once
    // rather than compress gigabytes first.
    if (auto fits = check_field(offset_, "archive offset"); !fits) return failed(fits.error());
    if (flush == Z_FINISH ? result == Z_STREAM_END
                          : deflate_.avail_in == 0 && deflate_.avail_out != 0) {
      return {};
    }
  }
}

core::Result<void> ZipWriter::end_entry() {
  entry_open_ = false;
  deflate_.next_in = nullptr;
  deflate_.avail_in = 0;
  if (auto deflated = deflate_input(Z_FINISH); !deflated) return deflated;
  const Entry& entry = entries_.back();
  if (auto fits = check_field(entry.compressed, "compressed size"); !fits) {
    return failed(fits.error());
  }
  if (auto fits = check_field(entry.uncompressed, "uncompressed size"); !fits) {
    return failed(fits.error());
  }
  return put(data_descriptor(entry.crc, entry.compressed, entry.uncompressed));
}

core::Result<void> ZipWriter::finish() {
  if (auto ok = ready(); !ok) return ok;
  if (entry_open_) {
    if (auto ended = end_entry(); !ended) return ended;
  }
  const std::uint64_t directory_offset = offset_;
  std::uint64_t directory_size = 0;
  for (const Entry& entry : entries_) directory_size += kCentralHeaderSize + entry.name.size();
  if (auto fits = check_field(directory_offset, "central directory offset"); !fits) {
    return failed(fits.error());
  }
  if (auto fits = check_field(directory_size, "central directory size"); !fits) {
    return failed(fits.error());
  }

  std::vector<std::uint8_t> directory;
  directory.reserve(directory_size);
  for (const Entry& entry : entries_) {
    append_central_header(directory, entry.name, entry.crc, entry.compressed, entry.uncompressed,
                          entry.header_offset);
  }
  if (auto put_ok = put(directory); !put_ok) return put_ok;
  if (auto put_ok = put(end_record(entries_.size(), directory_size, directory_offset)); !put_ok) {
    return put_ok;
  }
  if (auto drained = drain_buffer(); !drained) return drained;
  finished_ = true;
  return {};
}

core::Result<void> ZipWriter::put(std::span<const std::uint8_t> bytes) {
  offset_ += bytes.size();
  while (!bytes.empty()) {
    if (buffered_ == kBufferSize) {
      if (auto drained = drain_buffer(); !drained) return drained;
    }
    const std::size_t taken = std::min(bytes.size(), kBufferSize - buffered_);
    std::memcpy(buffer_.get() + buffered_, bytes.data(), taken);
    buffered_ += taken;
    bytes = bytes.subspan(taken);
  }
  return {};
}

core::Result<void> ZipWriter::drain_buffer() {
  if (buffered_ == 0) return {};
  auto written = sink_.write(std::span(buffer_.get(), buffered_));
  buffered_ = 0;
  if (!written) return failed(written.error());
  return {};
}

}  // namespace zarn::host::support_zip
