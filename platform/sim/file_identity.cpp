// Path identity on Linux: stat and realpath, errors translated to Win32 codes.
#include "platform/api/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/sim/errno_map.hpp"

namespace zarn::platform {

// Follows links; any stat failure, a missing path included, gives false rather than an error.
bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// realpath resolves every link and dot segment and allocates its result with malloc, freed here by
// the unique_ptr; it fails when any component is missing.
std::expected<std::filesystem::path, OsError> final_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(sim::os_error_from_errno(errno));
  return std::filesystem::path(resolved.get());
}

}  // namespace zarn::platform
