#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// A file opened for appending, created when missing, shared for reading, writing and
// deleting (so another process may append to it and rename it).
class AppendFile {
 public:
  static std::expected<AppendFile, OsError> open(const std::filesystem::path& path);

  // Writes every byte in one unbuffered append (retrying interrupted writes).
  std::expected<void, OsError> write_all(std::span<const std::uint8_t> bytes);
  // The file's current length as the open handle sees it.
  std::optional<std::uint64_t> length() const;
  // Whether `path` still names the file this handle has open (false when another
  // process renamed it away or the path is gone; true when that cannot be told).
  bool is_file_at(const std::filesystem::path& path) const;

  struct Impl;
  explicit AppendFile(std::unique_ptr<Impl> impl);
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  ~AppendFile();

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates or truncates the file, writes the bytes and flushes them to the disk
// (fsync / FlushFileBuffers) before closing it.
std::expected<void, OsError> write_file_durably(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

// Moves `from` over `to` in one step, replacing an existing file.
std::expected<void, OsError> rename_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// ERROR_PATH_NOT_FOUND: a folder on the way does not exist.
inline constexpr std::uint32_t kErrorPathNotFound = 3;

// Creates the folder with every missing parent. A folder that exists already, also one
// another process creates meanwhile, is success; a file in the way is
// kErrorAlreadyExists. The same on both platforms (platform/api/file.cpp).
std::expected<void, OsError> create_directories(const std::filesystem::path& path);

// Creates one folder: kErrorPathNotFound when its parent is missing,
// kErrorAlreadyExists when the name is taken (by a folder or a file).
std::expected<void, OsError> create_directory(const std::filesystem::path& path);

// Whether the path names an existing folder.
bool is_directory(const std::filesystem::path& path);

// Whether anything (a file, a folder) exists at the path.
bool path_exists(const std::filesystem::path& path);

// Reads a whole file.
std::expected<std::vector<std::uint8_t>, OsError> read_file(const std::filesystem::path& path);

// Removes a file; errors are the caller's to ignore.
std::expected<void, OsError> remove_file(const std::filesystem::path& path);

}  // namespace zarn::platform
