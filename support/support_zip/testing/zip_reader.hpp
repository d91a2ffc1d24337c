#pragma once

// A strict reader of the archives ZipWriter makes, for tests: the end record must be the
// last 22 bytes (no comment), every central entry must match its local header, and the
// data must inflate to the recorded size and CRC.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zarn::host::support_zip::testing {

struct ZipEntry {
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t extra_length = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t header_offset = 0;
  std::string data;  // inflated
};

[[nodiscard]] core::Result<std::vector<ZipEntry>> read_zip(std::span<const std::uint8_t> archive);

}  // namespace zarn::host::support_zip::testing
