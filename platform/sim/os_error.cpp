/*
 * Turns numeric OS error codes into message text, and maps POSIX errno values onto Windows error
 * codes for the simulated platform. os_error_message tries four sources in order: the current
 * simulated machine's own wording, the fixed table of Windows texts, the table entry for the low
 * 16 bits of a FACILITY_WIN32 HRESULT, and strerror for codes tagged with kErrnoCodeFlag.
 * os_error_from_errno makes codes for that path. An errno with a Windows counterpart becomes that
 * code and gets the Windows text; any other errno is tagged so that its own strerror text comes
 * back.
 */
#include "platform/api/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/sim/errno_map.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace {

// The English system messages of Windows for the codes this program meets, as
// FormatMessageW gives them without the trailing line break.
constexpr std::pair<std::uint32_t, std::string_view> kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {222, "The file type being saved or retrieved has been blocked."},
    {232, "The pipe is being closed."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {740, "The requested operation requires elevation."},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1312, "A specified logon session does not exist. It may already have been terminated."},
    {1314, "A required privilege is not held by the client."},
    {1460, "This operation returned because the timeout period expired."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after "
     "a period of time, or established connection failed because connected host has failed to "
     "respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {11001, "No such host is known."},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80010106, "Cannot change thread mode after it is set."},
    {0x80040154, "Class not registered"},
    {0x800401F0, "CoInitialize has not been called."},
};

// Scans kMessages linearly and returns the text of the first entry whose code equals `code`; an
// absent code gives nullopt so the caller can try its next source.
std::optional<std::string_view> table_message(std::uint32_t code) {
  for (const auto& [known, text] : kMessages) {
    if (known == code) return text;
  }
  return std::nullopt;
}

}  // namespace

std::string os_error_message(std::uint32_t code) {
  // The machine's wording comes first, so a test can override even a code the table knows, as the
  // tests do for code 5.
  if (auto own = sim::machine_os_error_message(code)) return *own;
  // Whole HRESULT entries such as 0x80004005 match here as they stand.
  if (auto text = table_message(code)) return std::string(*text);
  // An HRESULT of FACILITY_WIN32 has the Win32 code's message.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    // Example: 0x80070005 masks to 5 and gives "Access is denied."; 0x8007FFFF masks to 0xFFFF,
    // which the table lacks, so it falls through.
    if (auto text = table_message(code & 0xFFFFu)) return std::string(*text);
  }
  if ((code & 0xFFFF0000u) == sim::kErrnoCodeFlag) {
    // The default branch of os_error_from_errno puts the flag in the high half and the errno in
    // the low half, so the errno is recovered from the low 16 bits.
    return std::strerror(static_cast<int>(code & 0xFFFFu));
  }
  // Reached for any code that no source recognises, e.g. 7 or 9999.
  return "Unknown error";
}

namespace sim {

OsError os_error_from_errno(int error_number) {
  // Several errno values share one Windows code (EACCES, EPERM and EISDIR all give 5), so this
  // mapping cannot be inverted.
  switch (error_number) {
    case ENOENT:
      return {2};
    case ENOTDIR:
      return {3};
    case EMFILE:
    case ENFILE:
      return {4};
    case EACCES:
    case EPERM:
    case EISDIR:
      return {5};
    case EBADF:
      return {6};
    case ENOMEM:
      return {8};
    case EXDEV:
      return {17};
    case EROFS:
      return {19};
    case EBUSY:
    case ETXTBSY:
      return {32};
    case ENOSYS:
    case ENOTSUP:
      return {50};
    case EEXIST:
      return {80};
    case EINVAL:
      return {87};
    case ENOSPC:
    case EDQUOT:
      return {112};
    case ENOTEMPTY:
      return {145};
    case ENAMETOOLONG:
      return {206};
    case EPIPE:
      return {232};
    case EIO:
      return {1117};
    case ELOOP:
      return {1921};
    case ECONNRESET:
      return {10054};
    case ETIMEDOUT:
      return {10060};
    case ECONNREFUSED:
      return {10061};
    default:
      // Only the low 16 bits of an unmapped errno are kept. Example: ENOTTY becomes kErrnoCodeFlag
      // | ENOTTY, for which os_error_message later returns strerror(ENOTTY).
      return {kErrnoCodeFlag | (static_cast<std::uint32_t>(error_number) & 0xFFFFu)};
  }
}

}  // namespace sim

}  // namespace zarn::platform
