// The file facility on Windows.
#include "platform/api/file.hpp"
#include "platform/api/pimpl.hpp"

#include <windows.h>

#include <algorithm>
#include <string_view>

namespace zarn::platform {
namespace {

// Lets other handles read, write, rename or delete the file while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// WriteFile takes a 32-bit length; larger buffers go in slices.
constexpr std::size_t kMaxWriteSlice = 1u << 30;

// Returns the unexpected wrapper directly, so a failing call can be answered with a plain return
// last_error().
std::unexpected<OsError> last_error() {
  return std::unexpected(OsError{static_cast<std::uint32_t>(::GetLastError())});
}

// Closes the handle when released.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  // CreateFileW signals failure with INVALID_HANDLE_VALUE while other calls use null, so both
  // count as no handle.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  // Closes now and reports whether it succeeded.
  bool close() {
    const BOOL ok = ::CloseHandle(handle_);
    // Marking the handle invalid after closing keeps the destructor from closing it a second time,
    // even when CloseHandle failed.
    handle_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE handle_;
};

// Loops until every byte is written, at most 1 GiB per call; for example, 3 GiB goes out as three
// full slices. A call that writes nothing is reported as a full disk, so the loop cannot spin
// forever.
[[nodiscard]] std::expected<void, OsError> write_all_handle(HANDLE handle,
                                                            std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD slice = static_cast<DWORD>(std::min(bytes.size(), kMaxWriteSlice));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), slice, &written, nullptr)) return last_error();
    if (written == 0) return std::unexpected(OsError{ERROR_HANDLE_DISK_FULL});
    // The span advances by what was actually written, because WriteFile may accept less than the
    // slice.
    bytes = bytes.subspan(written);
  }
  return {};
}

}  // namespace

struct AppendFile::Impl {
  explicit Impl(HANDLE opened) : handle(opened) {}
  Handle handle;
};

ZARN_DEFINE_PLATFORM_HANDLE(AppendFile);

// OPEN_ALWAYS creates the file when it is missing and keeps existing content when it is present.
std::expected<AppendFile, OsError> AppendFile::open(const std::filesystem::path& path) {
  // Append-only access makes every write land at the end, also when another process
  // appends to the same file. Reading attributes is needed for the length.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return AppendFile(std::make_unique<Impl>(handle));
}

std::expected<void, OsError> AppendFile::write_all(std::span<const std::uint8_t> bytes) {
  return write_all_handle(impl_->handle.get(), bytes);
}

// Answers nothing when the size cannot be read or is negative, so callers never see a
// wrapped-around length.
std::optional<std::uint64_t> AppendFile::length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(impl_->handle.get(), &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Compares the volume serial number and file index of the open handle with those of whatever the
// path names now. It answers false only when the path cannot be opened or names a different file,
// and true when either identity cannot be read.
bool AppendFile::is_file_at(const std::filesystem::path& path) const {
  BY_HANDLE_FILE_INFORMATION open_info{};
  if (!::GetFileInformationByHandle(impl_->handle.get(), &open_info)) return true;
  // No access rights are needed to read a file's identity.
  Handle named(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!named.valid()) return false;
  BY_HANDLE_FILE_INFORMATION path_info{};
  if (!::GetFileInformationByHandle(named.get(), &path_info)) return true;
  return open_info.dwVolumeSerialNumber == path_info.dwVolumeSerialNumber &&
         open_info.nFileIndexHigh == path_info.nFileIndexHigh &&
         open_info.nFileIndexLow == path_info.nFileIndexLow;
}

struct NewFile::Impl {
  explicit Impl(HANDLE opened) : handle(opened) {}
  Handle handle;
};

ZARN_DEFINE_PLATFORM_HANDLE(NewFile);

// Only reading is shared, so other processes cannot write to or delete the file while this handle
// is open.
std::expected<NewFile, OsError> NewFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails on any name that exists, a link included, without following it.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return NewFile(std::make_unique<Impl>(handle));
}

std::expected<void, OsError> NewFile::write_all(std::span<const std::uint8_t> bytes) {
  // After close the handle is invalid, so every later call, a second close included, fails with
  // ERROR_INVALID_HANDLE.
  if (!impl_->handle.valid()) return std::unexpected(OsError{ERROR_INVALID_HANDLE});
  return write_all_handle(impl_->handle.get(), bytes);
}

std::expected<void, OsError> NewFile::flush_to_disk() {
  if (!impl_->handle.valid()) return std::unexpected(OsError{ERROR_INVALID_HANDLE});
  if (!::FlushFileBuffers(impl_->handle.get())) return last_error();
  return {};
}

std::expected<void, OsError> NewFile::close() {
  if (!impl_->handle.valid()) return std::unexpected(OsError{ERROR_INVALID_HANDLE});
  if (!impl_->handle.close()) return last_error();
  return {};
}

struct SharedReadFile::Impl {
  explicit Impl(HANDLE opened) : handle(opened) {}
  Handle handle;
};

ZARN_DEFINE_PLATFORM_HANDLE(SharedReadFile);

std::expected<SharedReadFile, OsError> SharedReadFile::open_no_follow(
    const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself. Without
  // FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened; that refusal is the caller's.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return SharedReadFile(std::make_unique<Impl>(handle));
}

// Answers the attributes of the object that was opened, which is the link itself when the path was
// a link.
std::expected<SharedReadFile::Info, OsError> SharedReadFile::info() const {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(impl_->handle.get(), FileAttributeTagInfo, &tag,
                                      sizeof tag)) {
    return last_error();
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(impl_->handle.get(), &size)) return last_error();
  const bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // is_link is set only for name-surrogate reparse tags, such as symbolic links and junctions;
  // other reparse points count as plain entries.
  return Info{.size = static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0)),
              .is_directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
              .is_link = reparse && IsReparseTagNameSurrogate(tag.ReparseTag)};
}

// Reads at most 1 GiB per call and may return fewer bytes than asked; 0 bytes means the end of the
// file, so callers loop.
std::expected<std::size_t, OsError> SharedReadFile::read(std::span<std::uint8_t> buffer) {
  const DWORD slice = static_cast<DWORD>(std::min(buffer.size(), kMaxWriteSlice));
  DWORD got = 0;
  if (!::ReadFile(impl_->handle.get(), buffer.data(), slice, &got, nullptr)) return last_error();
  return got;
}

std::expected<std::vector<std::filesystem::path>, ListDirectoryError> list_directory(
    const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = path / L"*";
  // FindExInfoBasic leaves out short 8.3 names; entries come back in the order the file system
  // gives them.
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A folder without entries, not even "." (a drive's root), finds nothing.
    if (error == ERROR_FILE_NOT_FOUND && platform::is_directory(path)) return {};
    return std::unexpected(ListDirectoryError{.error = OsError{error}});
  }
  std::vector<std::filesystem::path> entries;
  DWORD error = ERROR_SUCCESS;
  while (error == ERROR_SUCCESS) {
    const std::wstring_view name = found.cFileName;
    // Every returned path is joined to the given folder, and the "." and ".." entries are dropped.
    if (name != L"." && name != L"..") entries.push_back(path / name);
    if (!::FindNextFileW(search, &found)) error = ::GetLastError();
  }
  ::FindClose(search);
  // Only ERROR_NO_MORE_FILES ends the listing normally; any other error after the first entry is
  // marked as a failure while reading entries.
  if (error != ERROR_NO_MORE_FILES) {
    return std::unexpected(ListDirectoryError{.error = OsError{error}, .reading_entry = true});
  }
  return entries;
}

bool path_entry_exists(const std::filesystem::path& path) {
  // GetFileAttributesW looks at a link itself, not at its target.
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// CREATE_ALWAYS truncates an existing file. The data is flushed before the explicit close, so a
// success means it reached the disk. On an early failure the destructor closes the handle and the
// file may keep partial content.
std::expected<void, OsError> write_file_durably(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  Handle handle(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_error();
  if (auto written = write_all_handle(handle.get(), bytes); !written) return written;
  if (!::FlushFileBuffers(handle.get())) return last_error();
  if (!handle.close()) return last_error();
  return {};
}

std::expected<void, OsError> rename_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  // Overwrites an existing target; without MOVEFILE_COPY_ALLOWED a move across volumes fails
  // instead of copying.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

std::expected<void, OsError> create_directory(const std::filesystem::path& path) {
  // Fails when the entry already exists or when its parent folder is missing; no parents are
  // created.
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return last_error();
  return {};
}

bool is_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool path_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Opens the path, refuses pipes, devices, folders and other kinds, refuses a reported size above
// max_bytes, then reads with a cap in case the file grows while it is being read.
std::expected<std::vector<std::uint8_t>, ReadFileError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  auto system_error = [](DWORD code) {
    return std::unexpected(ReadFileError{.error = OsError{static_cast<std::uint32_t>(code)}});
  };
  auto not_regular = [](SpecialFileKind kind) {
    return std::unexpected(
        ReadFileError{.reason = ReadFileError::Reason::NotRegular, .kind = kind});
  };
  // Built once and returned as a copy from both size checks.
  const auto too_large = std::unexpected(ReadFileError{.reason = ReadFileError::Reason::TooLarge});
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is told apart from a file
  // that cannot be opened. CreateFileW does not wait for a pipe instance (only
  // WaitNamedPipeW does): a busy pipe fails at once.
  Handle handle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return system_error(::GetLastError());
  ::SetLastError(NO_ERROR);  // FILE_TYPE_UNKNOWN is an error only when the call sets one
  // Only disk files go on; a pipe or character device is reported by kind without reading from it.
  switch (::GetFileType(handle.get())) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return not_regular(SpecialFileKind::Pipe);
    case FILE_TYPE_CHAR:
      return not_regular(SpecialFileKind::Device);
    default:
      if (const DWORD error = ::GetLastError(); error != NO_ERROR) return system_error(error);
      return not_regular(SpecialFileKind::Other);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return system_error(::GetLastError());
  // Folders get here because the open used backup semantics, and they report as disk files, so the
  // attribute is checked separately.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return not_regular(SpecialFileKind::Folder);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    return not_regular(SpecialFileKind::Device);
  }
  // The two 32-bit halves are joined; for example, high 1 and low 0 give 4294967296 bytes.
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return too_large;

  std::vector<std::uint8_t> bytes;
  // The reserve is at most max_bytes because of the check just above.
  bytes.reserve(static_cast<std::size_t>(size));
  std::uint8_t buffer[64 * 1024];
  while (true) {
    // One byte past the limit tells a file that grew from one that ends there.
    const std::size_t room = max_bytes + 1 - bytes.size();
    const auto wanted = static_cast<DWORD>(std::min(sizeof buffer, room));
    DWORD got = 0;
    if (!::ReadFile(handle.get(), buffer, wanted, &got, nullptr)) {
      return system_error(::GetLastError());
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > max_bytes) return too_large;
  }
  return bytes;
}

std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
  // DeleteFileW does not remove folders; a file that is open without delete sharing fails to
  // delete.
  if (!::DeleteFileW(path.c_str())) return last_error();
  return {};
}

}  // namespace zarn::platform
