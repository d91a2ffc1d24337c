// The file facility on Linux: real POSIX files. Error numbers are translated to the
// Win32 codes the portable code expects.
#include "platform/api/file.hpp"
#include "platform/api/pimpl.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sim/errno_map.hpp"

namespace zarn::platform {
namespace {

// The Win32 code reported when write accepts no bytes of a non-empty buffer; without it the loop
// would never shrink the span and would spin.
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorInvalidHandle = 6;  // a call on a closed file

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::unexpected<OsError> last_error() {
  return std::unexpected(sim::os_error_from_errno(errno));
}

// Closes the descriptor when released.
class Fd {
 public:
  // Takes ownership of the descriptor; a negative one, as from a failed open, is never closed.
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
    // Marking the descriptor -1 whatever the result keeps the destructor from closing it a second
    // time.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Each open here adds O_CLOEXEC so descriptors are not inherited across exec, and it retries when
// a signal interrupts the call.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Loops because write may take only part of the buffer: each pass drops the bytes written, so 10
// bytes accepted as 6 then 4 take two calls. An empty span returns success without calling write.
[[nodiscard]] std::expected<void, OsError> write_all_fd(int fd,
                                                        std::span<const std::uint8_t> bytes) {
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

// O_APPEND makes each write land at the current end even when other writers extend the file; a
// missing file is created with mode 0644, before the umask.
std::expected<AppendFile, OsError> AppendFile::open(const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return last_error();
  return AppendFile(std::make_unique<Impl>(fd));
}

std::expected<void, OsError> AppendFile::write_all(std::span<const std::uint8_t> bytes) {
  return write_all_fd(impl_->fd.get(), bytes);
}

// Sizes the open descriptor, not the path, so it counts everything appended through any handle;
// nullopt when fstat fails.
std::optional<std::uint64_t> AppendFile::length() const {
  struct stat info {};
  if (::fstat(impl_->fd.get(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Compares device and inode numbers, so a file renamed away or replaced at the path gives false,
// while another name for the same file gives true; a path that cannot be stat'ed gives false.
bool AppendFile::is_file_at(const std::filesystem::path& path) const {
  struct stat open_info {};
  if (::fstat(impl_->fd.get(), &open_info) != 0) return true;
  struct stat path_info {};
  if (::stat(path.c_str(), &path_info) != 0) return false;
  return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

struct NewFile::Impl {
  explicit Impl(int descriptor) : fd(descriptor) {}
  Fd fd;
};

ZARN_DEFINE_PLATFORM_HANDLE(NewFile);

std::expected<NewFile, OsError> NewFile::create(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT fails on any name that exists and never follows a link there.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return last_error();
  return NewFile(std::make_unique<Impl>(fd));
}

std::expected<void, OsError> NewFile::write_all(std::span<const std::uint8_t> bytes) {
  // A descriptor of -1 means close() already ran; later writes, flushes and closes report an
  // invalid handle instead of using a number the system may have reused.
  if (impl_->fd.get() < 0) return std::unexpected(OsError{kErrorInvalidHandle});
  return write_all_fd(impl_->fd.get(), bytes);
}

std::expected<void, OsError> NewFile::flush_to_disk() {
  if (impl_->fd.get() < 0) return std::unexpected(OsError{kErrorInvalidHandle});
  if (::fsync(impl_->fd.get()) != 0) return last_error();
  return {};
}

std::expected<void, OsError> NewFile::close() {
  if (impl_->fd.get() < 0) return std::unexpected(OsError{kErrorInvalidHandle});
  // A failed close still leaves the handle closed, so a second call reports an invalid handle.
  if (impl_->fd.close() != 0) return last_error();
  return {};
}

struct SharedReadFile::Impl {
  explicit Impl(int descriptor) : fd(descriptor) {}
  Fd fd;
};

ZARN_DEFINE_PLATFORM_HANDLE(SharedReadFile);

// Opens for reading without following a final symlink; on a link it falls back to an O_PATH
// descriptor, which serves fstat in info() so that S_ISLNK can report the link.
std::expected<SharedReadFile, OsError> SharedReadFile::open_no_follow(
    const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) {
    // A link at the name: open the link itself, as Windows does with
    // FILE_FLAG_OPEN_REPARSE_POINT, so that its metadata shows what it is.
    fd = open_retrying(path.c_str(), O_PATH | O_NOFOLLOW);
  }
  if (fd < 0) return last_error();
  return SharedReadFile(std::make_unique<Impl>(fd));
}

std::expected<SharedReadFile::Info, OsError> SharedReadFile::info() const {
  struct stat info {};
  if (::fstat(impl_->fd.get(), &info) != 0) return last_error();
  return Info{.size = static_cast<std::uint64_t>(info.st_size),
              .is_directory = S_ISDIR(info.st_mode),
              .is_link = S_ISLNK(info.st_mode)};
}

// Returns the count read, 0 at the end of the file, retrying only on EINTR; any other failure
// becomes the translated code.
std::expected<std::size_t, OsError> SharedReadFile::read(std::span<std::uint8_t> buffer) {
  while (true) {
    const ssize_t got = ::read(impl_->fd.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_error();
  }
}

// Lists entries as full paths, skipping the two dot entries, in the order readdir gives them; a
// failed open reports the error alone, a failure while reading sets reading_entry.
std::expected<std::vector<std::filesystem::path>, ListDirectoryError> list_directory(
    const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return std::unexpected(ListDirectoryError{.error = sim::os_error_from_errno(errno)});
  }
  std::vector<std::filesystem::path> entries;
  while (true) {
    // readdir returns null both at the end and on an error; only a nonzero errno, cleared before
    // each call, tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(path / name);
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    return std::unexpected(
        ListDirectoryError{.error = sim::os_error_from_errno(read_error), .reading_entry = true});
  }
  return entries;
}

// lstat does not follow a final link, so a dangling symlink still counts as an entry here, unlike
// path_exists.
bool path_entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Creates or truncates the file, writes every byte, fsyncs, then closes, reporting the first
// failure; on an early return the Fd destructor closes it and the file may be left partly written.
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
  // rename replaces an existing target in one step; both paths must be on the same file system.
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

// stat follows links, so a link to a folder counts; any stat failure gives false.
bool is_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Checks type and size through fstat on the opened descriptor, so the object read is the one that
// was checked, then reads it in 64 KiB chunks.
std::expected<std::vector<std::uint8_t>, ReadFileError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  auto system_error = [] {
    return std::unexpected(ReadFileError{.error = sim::os_error_from_errno(errno)});
  };
  auto not_regular = [](SpecialFileKind kind) {
    return std::unexpected(
        ReadFileError{.reason = ReadFileError::Reason::NotRegular, .kind = kind});
  };
  const auto too_large = std::unexpected(ReadFileError{.reason = ReadFileError::Reason::TooLarge});
  // O_NONBLOCK: opening a FIFO must not wait for a writer (regular files ignore it).
  // O_NOCTTY: a terminal named here must not become the controlling one.
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return system_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_error();
  if (S_ISDIR(info.st_mode)) return not_regular(SpecialFileKind::Folder);
  if (S_ISFIFO(info.st_mode)) return not_regular(SpecialFileKind::Pipe);
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return not_regular(SpecialFileKind::Device);
  if (!S_ISREG(info.st_mode)) return not_regular(SpecialFileKind::Other);
  // The reported size is checked first so an oversized file fails before any read; the loop still
  // guards against a file that grows.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[64 * 1024];
  while (true) {
    // One byte past the limit tells a file that grew from one that ends there.
    const std::size_t room = max_bytes + 1 - bytes.size();
    const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, room));
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > max_bytes) return too_large;
  }
  return bytes;
}

std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

}  // namespace zarn::platform
