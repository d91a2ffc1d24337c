/*
 * Builds a folder path top-down by recursing to the parent only when creating the folder itself
 * reports a missing parent.
 */
#include "platform/api/file.hpp"

namespace zarn::platform {

std::expected<void, OsError> create_directories(const std::filesystem::path& path) {
  if (path.empty() || platform::is_directory(path)) return {};
  auto made = platform::create_directory(path);
  // Recursion stops at a root, whose parent path equals itself; for "a/b/c" with only "a" present,
  // "c" fails, "a/b" is made, then "c" is retried.
  if (!made && made.error().code == kErrorPathNotFound && path.has_parent_path() &&
      path.parent_path() != path) {
    if (auto parent = platform::create_directories(path.parent_path()); !parent) return parent;
    made = platform::create_directory(path);
  }
  if (made) return {};
  // Another process may have created it since it was looked at.
  if (made.error().code == kErrorAlreadyExists && platform::is_directory(path)) return {};
  return made;
}

}  // namespace zarn::platform
