#include "platform/api/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "platform/sim/machine.hpp"

namespace zarn::platform {

std::expected<std::filesystem::path, OsError> current_exe_path() {
  if (auto injected = sim::enter_call(sim::Call::CurrentExePath)) {
    return std::unexpected(*injected);
  }
  if (const auto machine = sim::machine(); machine->exe_path) return *machine->exe_path;
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    const std::uint32_t code = error.value() == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
    return std::unexpected(OsError{code});
  }
  return path;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

namespace {

// A process started with descriptor 0, 1 or 2 closed would hand that number to the next
// file it opens (the log file, say), and bytes meant for the page would land there. Each
// closed one is held on /dev/null, opened so that it behaves as the page would expect of
// a missing channel: standard input ends at once; standard output is read-only, so every
// write fails (EBADF, as on the closed descriptor) and the host sees its output fail;
// standard error is write-only, its text discarded.
void hold_closed_standard_descriptors() {
  struct Standard {
    int fd;
    int flags;
  };
  for (const Standard standard :
       {Standard{STDIN_FILENO, O_RDONLY}, Standard{STDOUT_FILENO, O_RDONLY},
        Standard{STDERR_FILENO, O_WRONLY}}) {
    if (::fcntl(standard.fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as every lower one is open by now.
    const int opened = ::open("/dev/null", standard.flags);
    if (opened < 0) continue;  // no /dev/null: nothing better to hold the number with
    if (opened != standard.fd) {
      ::dup2(opened, standard.fd);
      ::close(opened);
    }
  }
}

}  // namespace

void prepare_stdio() {
  hold_closed_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
}

void exit_process(int code) {
  // Only the standard streams carry buffered output. fflush(nullptr) would also take the
  // lock of every other stream, stdin's included, which a thread blocked in a read holds.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit, not exit: no atexit handler or destructor of a static runs while the threads
  // shutdown let go (runtime workers, blocking pool, stdin reader, tray) still run.
  ::_exit(code);
}

}  // namespace zarn::platform
