/*
 * Converts between filesystem paths and UTF-8 text. Where the native character is char, the bytes
 * are taken as UTF-8 with invalid parts replaced; otherwise the 16-bit native units go through
 * UTF-16 conversion in both directions.
 */
#include "core/path_text.hpp"

#include <string_view>
#include <type_traits>

#include "core/text.hpp"

namespace zarn::core {
namespace {

// Templates, so that only the branch of this platform's character type is compiled.
template <class Native>
std::string native_text(const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    return utf8_lossy(native);
  } else {
    static_assert(sizeof(typename Native::value_type) == sizeof(char16_t));
    // The native 16-bit units are read as char16_t, which the static_assert requires to have the
    // same size.
    return utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  }
}

template <class Char>
std::filesystem::path native_path(std::string_view text) {
  if constexpr (std::is_same_v<Char, char>) {
    // For char paths the UTF-8 bytes are used unchanged as the native text.
    return std::filesystem::path(std::string(text));
  } else {
    static_assert(sizeof(Char) == sizeof(char16_t));
    const std::u16string wide = utf8_to_utf16(text);
    return std::filesystem::path(
        std::basic_string<Char>(reinterpret_cast<const Char*>(wide.data()), wide.size()));
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return native_text(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  return native_path<std::filesystem::path::value_type>(text);
}

}  // namespace zarn::core
