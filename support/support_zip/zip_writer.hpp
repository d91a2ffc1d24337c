#pragma once

// A ZIP archive (PKWARE APPNOTE) written front to back into a byte sink, with zlib's raw
// Deflate for the data.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarn::host::support_zip {

// Where the archive's bytes go, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual core::Result<void> write(std::span<const std::uint8_t> bytes) = 0;
};

// The largest values the archive's fields may take. Without ZIP64 every size and offset
// is a 32-bit field and the entry count a 16-bit one, and readers take the all-ones
// values as "look in the ZIP64 record", so those are out of reach too.
struct ZipLimits {
  std::uint64_t max_size_or_offset = 0xFFFF'FFFEu;
  std::uint32_t max_entries = 0xFFFEu;
};

// Every entry: Deflate at level 6, dated 1980-01-01 00:00:00, mode 0100644 (made by
// Unix), its CRC and sizes in a data descriptor after the data. No ZIP64, no
// encryption, no comment. Every field is checked before its header is written: a value
// past the limits fails instead of wrapping. After a failure every call fails.
//
// Each entry's data is one zlib raw Deflate stream, compressed on the calling thread: the
// writer starts no thread and shares nothing with other threads.
class ZipWriter {
 public:
  explicit ZipWriter(ByteSink& sink, ZipLimits limits = {});
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Ends the open entry, if any, and starts the entry `name` (UTF-8).
  [[nodiscard]] core::Result<void> start_entry(std::string_view name);
  // Compresses the bytes into the open entry.
  [[nodiscard]] core::Result<void> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] core::Result<void> write(std::string_view text);
  // Ends the open entry, writes the central directory and the end record, and hands
  // every byte to the sink.
  [[nodiscard]] core::Result<void> finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t header_offset = 0;
  };

  [[nodiscard]] core::Result<void> ready() const;
  [[nodiscard]] core::Result<void> end_entry();
  [[nodiscard]] core::Result<void> deflate_input(int flush);
  [[nodiscard]] core::Result<void> put(std::span<const std::uint8_t> bytes);
  [[nodiscard]] core::Result<void> drain_buffer();
  [[nodiscard]] core::Result<void> check_field(std::uint64_t value, std::string_view what) const;
  [[nodiscard]] core::Result<void> failed(core::Error error);

  ByteSink& sink_;
  ZipLimits limits_;
  z_stream deflate_{};
  bool deflate_ready_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool entry_open_ = false;
  // Bytes not yet handed to the sink: the first `buffered_`. Deflate writes into it
  // directly.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t offset_ = 0;  // archive bytes produced so far, buffered included
  std::vector<Entry> entries_;
};

}  // namespace zarn::host::support_zip
