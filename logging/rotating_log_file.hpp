#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/api/file.hpp"

namespace zarn::host {

inline constexpr std::string_view kLogFileName = "zarn-tavrel.log";
// The file is rotated once, to ".1", before a line would take it past this size.
inline constexpr std::uint64_t kLogFileCap = 5'242'880;
// After a failed rename or reopen, no rotation is tried for this long.
inline constexpr std::chrono::seconds kRotationHoldOff{60};

// The log file's name with ".1" appended.
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

// The file operations and the monotonic clock the writer uses; tests replace them.
struct LogFileOps {
  std::function<std::expected<platform::AppendFile, platform::OsError>(
      const std::filesystem::path&)>
      open;
  std::function<std::expected<void, platform::OsError>(const std::filesystem::path&,
                                                       const std::filesystem::path&)>
      rename;
  // Whether the path still names the open file (AppendFile::is_file_at).
  std::function<bool(const platform::AppendFile&, const std::filesystem::path&)> is_file_at;
  std::function<std::chrono::steady_clock::time_point()> now;

  static LogFileOps system();
};

// The log file with its single rotation. Not thread-safe: the logging thread owns it
// behind a mutex.
class RotatingLogFile {
 public:
  // Opens `path` for appending (created when missing); `size` starts at its length.
  [[nodiscard]] static std::expected<RotatingLogFile, platform::OsError> open(
      std::filesystem::path path, std::uint64_t cap = kLogFileCap,
      LogFileOps ops = LogFileOps::system());

  // Writes one formatted line, rotating first when it would take a non-empty file past
  // the cap. See rotating_log_write.
  friend core::Result<void> rotating_log_write(RotatingLogFile& log, std::string_view line);

  // Every line is in the file once written; there is nothing to flush.
  void flush() {}

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return file_.has_value(); }
  std::uint64_t size() const { return size_; }
  std::optional<std::chrono::steady_clock::time_point> retry_after() const { return retry_after_; }

 private:
  RotatingLogFile(std::filesystem::path path, platform::AppendFile file, std::uint64_t cap,
                  LogFileOps ops);
  // Takes the open file's real length as `size`.
  void refresh_size();
  // Whether a line of `n` bytes would take the non-empty file past the cap.
  bool rotation_due(std::uint64_t n) const;
  void rotate(std::chrono::steady_clock::time_point now);
  // Reopens the path after another process moved the open file aside.
  void follow_rotation();

  std::filesystem::path path_;
  std::optional<platform::AppendFile> file_;
  std::uint64_t size_ = 0;
  std::uint64_t cap_;
  std::optional<std::chrono::steady_clock::time_point> retry_after_;
  LogFileOps ops_;
};

// The bytes are made valid UTF-8 (invalid sequences become U+FFFD) and stripped of
// bearer tokens in one pass; the result (n bytes) is then appended:
// - rotation, when the file is non-empty, its size plus n passes the cap and rotation
//   is not held off: close, rename to ".1" (replacing it), reopen; a failed rename or
//   reopen holds rotation off for 60 s;
// - the line is written in one append when the file is empty or stays within twice the
//   cap ("log file is closed" after a failed reopen), and dropped otherwise.
// The size taken into account is the open file's real length, so lines appended by
// another process sharing the file count as well. The path is looked at only when a
// rotation is due: if another process has rotated the file meanwhile, the handle is
// moved to the new file instead of rotating again. Until then, lines go on to the file
// the handle holds (now ".1"), so none is lost.
[[nodiscard]] core::Result<void> rotating_log_write(RotatingLogFile& log, std::string_view line);

}  // namespace zarn::host
