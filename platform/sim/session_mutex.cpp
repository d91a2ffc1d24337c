// Simulated session mutex: the logon SID comes from the machine file ("logon_sid";
// null for a token without one; "logon_sid_error" makes the query fail), and the
// mutex is an exclusive flock on a file named after the mutex, so two real processes
// exclude each other for as long as the first one lives.
#include "platform/api/session_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sim/machine.hpp"

namespace zarn::platform {

namespace {

constexpr std::string_view kDefaultLogonSid = "S-1-5-5-0-1";

std::filesystem::path lock_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "zarn-sim-mutex";
}

std::string file_name_for(std::string_view name) {
  std::string out;
  for (const char c : name) out.push_back(c == '\\' || c == '/' ? '_' : c);
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, OsError> query_logon_sid() {
  const auto& doc = sim::machine()->document;
  if (const auto error = doc.find("logon_sid_error"); error != doc.end()) {
    return std::unexpected(OsError{error->get<std::uint32_t>()});
  }
  const auto sid = doc.find("logon_sid");
  if (sid == doc.end()) return std::optional<std::string>(std::string(kDefaultLogonSid));
  if (sid->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(sid->get<std::string>());
}

std::expected<NamedMutex, OsError> create_named_mutex(std::string_view name) {
  std::error_code ec;
  std::filesystem::create_directories(lock_folder(), ec);
  const auto path = lock_folder() / file_name_for(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(OsError{kErrorAccessDenied});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return NamedMutex{true};
    return std::unexpected(OsError{kErrorAccessDenied});
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return NamedMutex{false};
}

}  // namespace zarn::platform
