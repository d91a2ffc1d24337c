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
  [[nodiscard]] static std::expected<AppendFile, OsError> open(const std::filesystem::path& path);

  // Writes every byte in one unbuffered append (retrying interrupted writes).
  [[nodiscard]] std::expected<void, OsError> write_all(std::span<const std::uint8_t> bytes);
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

// A file created for writing only when nothing exists at its name: creation fails with
// kErrorFileExists when a file, folder or link (even a dangling one, which is not
// followed) has that name. Others may open it for reading meanwhile.
class NewFile {
 public:
  [[nodiscard]] static std::expected<NewFile, OsError> create(const std::filesystem::path& path);

  // Writes every byte (retrying interrupted writes).
  [[nodiscard]] std::expected<void, OsError> write_all(std::span<const std::uint8_t> bytes);
  // Flushes data and metadata to the disk (fsync / FlushFileBuffers).
  [[nodiscard]] std::expected<void, OsError> flush_to_disk();
  // Closes now and reports the result (a failed close can lose written data). The
  // handle is closed afterwards whatever the result; later calls fail.
  [[nodiscard]] std::expected<void, OsError> close();

  struct Impl;
  explicit NewFile(std::unique_ptr<Impl> impl);
  NewFile(NewFile&&) noexcept;
  NewFile& operator=(NewFile&&) noexcept;
  ~NewFile();

 private:
  std::unique_ptr<Impl> impl_;
};

// A file opened for reading, shared for reading, writing and deleting (a writer that
// appends to it meanwhile is not blocked). A link at the name is opened as itself,
// never followed; `info` then reports it as a link.
class SharedReadFile {
 public:
  [[nodiscard]] static std::expected<SharedReadFile, OsError> open_no_follow(
      const std::filesystem::path& path);

  struct Info {
    std::uint64_t size = 0;
    bool is_directory = false;
    bool is_link = false;  // a symbolic link or junction (a name surrogate)
  };
  // The metadata of what the handle has open.
  [[nodiscard]] std::expected<Info, OsError> info() const;
  // Reads up to `buffer.size()` bytes; 0 at the end. Interrupted reads are retried.
  [[nodiscard]] std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer);

  struct Impl;
  explicit SharedReadFile(std::unique_ptr<Impl> impl);
  SharedReadFile(SharedReadFile&&) noexcept;
  SharedReadFile& operator=(SharedReadFile&&) noexcept;
  ~SharedReadFile();

 private:
  std::unique_ptr<Impl> impl_;
};

// Why a folder could not be listed: opening it failed, or reading one of its entries.
struct ListDirectoryError {
  OsError error;
  bool reading_entry = false;
};

// The full paths of a folder's entries ("." and ".." left out), in the order the
// system gives them.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, ListDirectoryError> list_directory(
    const std::filesystem::path& path);

// Whether anything exists at the path itself: a link counts, also a dangling one.
bool path_entry_exists(const std::filesystem::path& path);

// Creates or truncates the file, writes the bytes and flushes them to the disk
// (fsync / FlushFileBuffers) before closing it.
[[nodiscard]] std::expected<void, OsError> write_file_durably(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes);

// Moves `from` over `to` in one step, replacing an existing file.
[[nodiscard]] std::expected<void, OsError> rename_replace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// ERROR_PATH_NOT_FOUND: a folder on the way does not exist.
inline constexpr std::uint32_t kErrorPathNotFound = 3;

// Creates the folder with every missing parent. A folder that exists already, also one
// another process creates meanwhile, is success; a file in the way is
// kErrorAlreadyExists. The same on both platforms (platform/api/file.cpp).
[[nodiscard]] std::expected<void, OsError> create_directories(const std::filesystem::path& path);

// Creates one folder: kErrorPathNotFound when its parent is missing,
// kErrorAlreadyExists when the name is taken (by a folder or a file).
[[nodiscard]] std::expected<void, OsError> create_directory(const std::filesystem::path& path);

// Whether the path names an existing folder.
bool is_directory(const std::filesystem::path& path);

// Whether anything (a file, a folder) exists at the path.
bool path_exists(const std::filesystem::path& path);

// What a path names when it is not a regular file.
enum class SpecialFileKind {
  Folder,
  Pipe,    // a FIFO or named pipe
  Device,  // a character or block device, the console
  Other,   // a socket, or a type the system does not name
};

// Why `read_regular_file` gave no bytes.
struct ReadFileError {
  enum class Reason {
    System,      // opening or reading failed: `error`
    NotRegular,  // the path names no regular file: `kind`
    TooLarge,    // the file holds more than the bytes allowed
  };
  Reason reason = Reason::System;
  OsError error{};
  SpecialFileKind kind = SpecialFileKind::Other;
};

// Reads a whole regular file (links followed) of at most `max_bytes` bytes. Opening
// never waits, not even for a FIFO without a writer; the opened handle is checked before
// a byte is read, so a folder, pipe or device is refused without reading it, and
// the read stops after `max_bytes` + 1 bytes (a file that grows meanwhile is too large).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ReadFileError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// Removes a file; errors are the caller's to ignore.
[[nodiscard]] std::expected<void, OsError> remove_file(const std::filesystem::path& path);

}  // namespace zarn::platform
