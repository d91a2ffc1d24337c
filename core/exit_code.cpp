/*
 * Gives each exit code its logged name.
 */
#include "core/exit_code.hpp"

namespace zarn::core {

std::string_view to_string(ExitCode code) {
  switch (code) {
    case ExitCode::Clean:
      return "Clean";
    case ExitCode::Failed:
      return "Failed";
    case ExitCode::Fatal:
      return "Fatal";
    case ExitCode::Busy:
      return "Busy";
  }
  // Reached only for a value outside the named enumerators; InvalidArguments shares Fatal's value
  // and prints "Fatal".
  return "Unknown";
}

}  // namespace zarn::core
