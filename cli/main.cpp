// The executable: the platform's entry point hands the arguments to the command line.
#include "app/command_line.hpp"
#include "platform/api/entry.hpp"

int program_main(std::vector<zarn::core::OsString> args) {
  return zarn::core::exit_status(zarn::host::cli_main(args));
}
