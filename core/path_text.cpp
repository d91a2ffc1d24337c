#include "core/path_text.hpp"

#include <string_view>
#include <type_traits>

#include "core/text.hpp"

namespace zarn::core {
namespace {

// A template, so that only the branch of this platform's character type is compiled.
template <class Native>
std::string native_text(const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return utf8_lossy(native);
  } else {
    static_assert(sizeof(typename Native::value_type) == sizeof(char16_t));
    return utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return native_text(path.native());
}

}  // namespace zarn::core
