#include "logging/rotating_log_file.hpp"

#include <span>
#include <string>
#include <utility>

#include "core/redact.hpp"

namespace zarn::host {

std::filesystem::path rotated_log_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  rotated += ".1";
  return rotated;
}

LogFileOps LogFileOps::system() {
  return LogFileOps{
      .open = [](const std::filesystem::path& path) { return platform::AppendFile::open(path); },
      .rename = [](const std::filesystem::path& from,
                   const std::filesystem::path& to) { return platform::rename_replace(from, to); },
      .is_file_at = [](const platform::AppendFile& file,
                       const std::filesystem::path& path) { return file.is_file_at(path); },
      .now = [] { return std::chrono::steady_clock::now(); },
  };
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, platform::AppendFile file,
                                 std::uint64_t cap, LogFileOps ops)
    : path_(std::move(path)), file_(std::move(file)), cap_(cap), ops_(std::move(ops)) {
  size_ = file_->length().value_or(0);
}

std::expected<RotatingLogFile, platform::OsError> RotatingLogFile::open(std::filesystem::path path,
                                                                        std::uint64_t cap,
                                                                        LogFileOps ops) {
  auto file = ops.open(path);
  if (!file) return std::unexpected(file.error());
  return RotatingLogFile(std::move(path), std::move(*file), cap, std::move(ops));
}

void RotatingLogFile::rotate(std::chrono::steady_clock::time_point now) {
  file_.reset();
  const bool renamed = ops_.rename(path_, rotated_log_path(path_)).has_value();
  auto reopened = ops_.open(path_);
  if (reopened) {
    file_ = std::move(*reopened);
    size_ = file_->length().value_or(0);
    // Without the rename the same file was reopened and keeps growing.
    retry_after_ = renamed ? std::nullopt : std::optional(now + kRotationHoldOff);
  } else {
    retry_after_ = now + kRotationHoldOff;
  }
}

void RotatingLogFile::refresh_size() {
  if (!file_) return;
  if (auto length = file_->length()) size_ = *length;
}

bool RotatingLogFile::rotation_due(std::uint64_t n) const {
  return size_ > 0 && size_ + n > cap_;
}

void RotatingLogFile::follow_rotation() {
  if (auto reopened = ops_.open(path_)) file_ = std::move(*reopened);
}

core::Result<void> rotating_log_write(RotatingLogFile& log, std::string_view line) {
  const std::string text = core::redact_tokens_lossy(line);
  const std::uint64_t n = text.size();

  // Another process (the command line next to a running host) may append to the same
  // file: its real length counts, not only what this process wrote.
  log.refresh_size();
  if (log.rotation_due(n)) {
    // If that process rotated the file, this handle holds ".1" now: follow it to the
    // new file instead of rotating again, which would replace the history the other
    // process just moved aside. Looking at the path costs a lookup by name, so it is
    // done only here, where a rotation would follow.
    if (log.file_ && !log.ops_.is_file_at(*log.file_, log.path_)) {
      log.follow_rotation();
      log.refresh_size();
    }
    if (log.rotation_due(n)) {
      const auto now = log.ops_.now();
      if (!log.retry_after_ || now >= *log.retry_after_) log.rotate(now);
    }
  }

  if (log.size_ == 0 || log.size_ + n <= 2 * log.cap_) {
    if (!log.file_) return core::fail("log file is closed");
    auto written = log.file_->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) return std::unexpected(platform::to_error(written.error()));
    log.size_ += n;
    return {};
  }
  // Past twice the cap, which only happens while rotation is held off or failing.
  return {};
}

}  // namespace zarn::host
