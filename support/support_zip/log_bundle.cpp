#include "support/support_zip/log_bundle.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/path_text.hpp"
#include "platform/api/file.hpp"
#include "support/diagnose/report_text.hpp"
#include "support/support_zip/bundle_contents.hpp"
#include "support/support_zip/bundle_naming.hpp"

namespace zarn::host::support_zip {
namespace {

// Log files go into the compressor through a buffer of this size: few reads and deflate
// calls per file.
constexpr std::size_t kCopyBufferSize = 128 * 1024;

std::unexpected<core::Error> os_failure(platform::OsError error) {
  return std::unexpected(platform::to_error(error));
}

// The archive file as the ZIP writer's sink.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(platform::NewFile& file) : file_(file) {}
  [[nodiscard]] core::Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (auto written = file_.write_all(bytes); !written) return os_failure(written.error());
    return {};
  }

 private:
  platform::NewFile& file_;
};

// Deletes the archive when the write fails after it was created. The file must be
// closed by then (Windows cannot delete an open file): it is owned by the writing step,
// which has returned.
class ArchiveGuard {
 public:
  explicit ArchiveGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ArchiveGuard(const ArchiveGuard&) = delete;
  ArchiveGuard& operator=(const ArchiveGuard&) = delete;
  ~ArchiveGuard() {
    if (armed_) (void)platform::remove_file(path_);  // a failed delete is ignored
  }
  void release() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Copies at most `size` bytes of the open file into the open entry; a file that grew
// meanwhile is cut there, one that shrank ends early.
[[nodiscard]] core::Result<void> copy_file(platform::SharedReadFile& file, std::uint64_t size,
                                           ZipWriter& zip) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  std::uint64_t left = size;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBufferSize));
    auto got = file.read(std::span(buffer.get(), want));
    if (!got) return os_failure(got.error());
    if (*got == 0) break;
    if (auto written = zip.write(std::span(buffer.get(), *got)); !written) return written;
    left -= *got;
  }
  return {};
}

// Adds one log file as "logs/<name>", or adds its line to `skipped`.
[[nodiscard]] core::Result<void> add_log_file(const std::filesystem::path& path, ZipWriter& zip,
                                              std::vector<std::string>& skipped) {
  const auto file_name = path.filename();
  if (file_name.empty()) return core::fail("log path has no file name: " + core::path_text(path));
  const std::string name = core::path_text(file_name);
  if (name_contains_token(name)) {
    skipped.push_back(skip_text(name, SkipReason::NameContainsToken));
    return {};
  }
  auto file = platform::SharedReadFile::open_no_follow(path);
  if (!file) {
    skipped.push_back(
        skip_text(name, SkipReason::CouldNotOpen, platform::to_error(file.error()).full()));
    return {};
  }
  const auto info = file->info();
  if (!info) {
    skipped.push_back(
        skip_text(name, SkipReason::CouldNotInspect, platform::to_error(info.error()).full()));
    return {};
  }
  if (info->is_link) {
    skipped.push_back(skip_text(name, SkipReason::SymbolicLink));
    return {};
  }
  if (info->is_directory) return {};
  if (info->size > kMaxLogFileBytes) {
    skipped.push_back(skip_text(name, SkipReason::TooLarge));
    return {};
  }
  if (auto started = zip.start_entry("logs/" + name); !started) return started;
  return copy_file(*file, info->size, zip);
}

// Adds every file of the log folder in name order; returns the skip lines.
[[nodiscard]] core::Result<std::vector<std::string>> add_log_files(
    const std::filesystem::path& log_dir, ZipWriter& zip) {
  auto listed = platform::list_directory(log_dir);
  if (!listed) {
    auto error = platform::to_error(listed.error().error);
    if (!listed.error().reading_entry) {
      error.add_context("read log directory " + core::path_text(log_dir));
    }
    return std::unexpected(std::move(error));
  }
  std::vector<std::filesystem::path> paths = std::move(*listed);
  // By code point: UTF-8 bytes compare in that order, UTF-16 units (Windows) do not.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return core::path_text(a.filename()) < core::path_text(b.filename());
  });
  std::vector<std::string> skipped;
  for (const auto& path : paths) {
    if (auto added = add_log_file(path, zip, skipped); !added)
      return std::unexpected(added.error());
  }
  return skipped;
}

[[nodiscard]] core::Result<void> add_json_entry(ZipWriter& zip, std::string_view name,
                                                const nlohmann::json& value) {
  if (auto started = zip.start_entry(name); !started) return started;
  if (auto written = zip.write(diagnose::pretty_json_text(value)); !written) return written;
  return zip.write(std::string_view("\n"));
}

// Everything after the archive's creation: the entries, the end of the archive, the
// flush to disk and the close. The file is closed when this returns.
[[nodiscard]] core::Result<void> write_archive(const LogBundleRequest& request,
                                               platform::NewFile file,
                                               const BundleWriterSeams& seams) {
  FileSink file_sink(file);
  const auto wrapped = seams.wrap_archive ? seams.wrap_archive(file_sink) : nullptr;
  ZipWriter zip(wrapped ? *wrapped : static_cast<ByteSink&>(file_sink), seams.limits);

  auto skipped = add_log_files(request.log_dir, zip);
  if (!skipped) return std::unexpected(skipped.error());
  if (auto added = add_json_entry(zip, "state.json", request.state); !added) return added;
  if (auto added = add_json_entry(zip, "diagnose.json", request.diagnose); !added) return added;
  if (auto started = zip.start_entry("about.txt"); !started) return started;
  if (auto written = zip.write(about_text(request.about, *skipped)); !written) return written;
  if (auto finished = zip.finish(); !finished) return finished;
  if (auto flushed = file.flush_to_disk(); !flushed) return os_failure(flushed.error());
  if (auto closed = file.close(); !closed) return os_failure(closed.error());
  return {};
}

[[nodiscard]] core::Result<platform::NewFile> create_archive(const std::filesystem::path& path) {
  auto file = platform::NewFile::create(path);
  if (file) return std::move(*file);
  // Look once more: something at the name means the bundle exists already.
  const std::string context =
      platform::path_entry_exists(path) ? "bundle already exists: " : "create log bundle at ";
  return std::unexpected(platform::to_error(file.error()).context(context + core::path_text(path)));
}

}  // namespace

core::Result<std::filesystem::path> write_log_bundle(const LogBundleRequest& request,
                                                     const BundleWriterSeams& seams) {
  if (auto checked = check_diagnose_json_keys(request.diagnose); !checked) {
    return std::unexpected(checked.error());
  }
  if (!is_bundle_timestamp(request.timestamp)) {
    return core::fail("filename timestamp must have yyyyMMdd-HHmmss form");
  }
  if (auto made = platform::create_directories(request.output_dir); !made) {
    return std::unexpected(
        platform::to_error(made.error())
            .context("create bundle output directory " + core::path_text(request.output_dir)));
  }
  const auto path = request.output_dir / bundle_file_name(request.machine_name, request.timestamp);
  auto file = create_archive(path);
  if (!file) return std::unexpected(file.error());

  ArchiveGuard guard(path);
  if (auto written = write_archive(request, std::move(*file), seams); !written) {
    return std::unexpected(std::move(written.error()).context("write log bundle"));
  }
  guard.release();
  return path;
}

core::Result<std::filesystem::path> write_log_bundle(const LogBundleRequest& request) {
  return write_log_bundle(request, BundleWriterSeams{});
}

core::Result<std::filesystem::path> run_log_bundle(const LogBundleRequest& request) {
  return write_log_bundle(request);
}

}  // namespace zarn::host::support_zip
