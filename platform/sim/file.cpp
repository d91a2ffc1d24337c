// The file facility on Linux: real POSIX files. Error numbers are translated to the
// Win32 codes the portable code expects.
#include "platform/api/file.hpp"
#include "platform/api/pimpl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sim/errno_map.hpp"

namespace zarn::platform {
namespace {

constexpr std::uint32_t kErrorDiskFull = 112;

std::unexpected<OsError> last_error() {
  return std::unexpected(sim::os_error_from_errno(errno));
}

// Closes the descriptor when released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can lose written data).
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::expected<void, OsError> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (written == 0) return std::unexpected(OsError{kErrorDiskFull});
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

struct AppendFile::Impl {
  explicit Impl(int descriptor) : fd(descriptor) {}
  Fd fd;
};

ZARN_DEFINE_PLATFORM_HANDLE(AppendFile);

std::expected<AppendFile, OsError> AppendFile::open(const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return last_error();
  return AppendFile(std::make_unique<Impl>(fd));
}

std::expected<void, OsError> AppendFile::write_all(std::span<const std::uint8_t> bytes) {
  return write_all_fd(impl_->fd.get(), bytes);
}

std::optional<std::uint64_t> AppendFile::length() const {
  struct stat info {};
  if (::fstat(impl_->fd.get(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool AppendFile::is_file_at(const std::filesystem::path& path) const {
  struct stat open_info {};
  if (::fstat(impl_->fd.get(), &open_info) != 0) return true;
  struct stat path_info {};
  if (::stat(path.c_str(), &path_info) != 0) return false;
  return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

std::expected<void, OsError> write_file_durably(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  Fd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) return last_error();
  if (auto written = write_all_fd(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return last_error();
  if (fd.close() != 0) return last_error();
  return {};
}

std::expected<void, OsError> rename_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::expected<void, OsError> create_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  // The codes CreateDirectoryW gives for the same two cases.
  if (errno == ENOENT) return std::unexpected(OsError{kErrorPathNotFound});
  if (errno == EEXIST) return std::unexpected(OsError{kErrorAlreadyExists});
  return last_error();
}

bool is_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<std::vector<std::uint8_t>, OsError> read_file(const std::filesystem::path& path) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return last_error();
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

}  // namespace zarn::platform
