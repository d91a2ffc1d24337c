#include "platform/api/process.hpp"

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

void prepare_stdio() {
  std::signal(SIGPIPE, SIG_IGN);
}

void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace zarn::platform
