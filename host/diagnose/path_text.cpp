/*
 * Converts paths to and from UTF-8 text for either kind of native path string. Narrow native
 * strings are passed through lossily as UTF-8. Wide ones are converted through UTF-16.
 */
#include "host/diagnose/path_text.hpp"

#include <type_traits>

#include "core/text.hpp"

namespace zarn::host::diagnose {

std::string path_text(const std::filesystem::path& path) {
  using Char = std::filesystem::path::value_type;
  const auto& native = path.native();
  if constexpr (std::is_same_v<Char, char>) {
    return core::utf8_lossy(native);
  } else {
    // The static_assert ensures the wide native character has the size of char16_t, so its buffer
    // can be viewed as UTF-16 units without copying.
    static_assert(sizeof(Char) == sizeof(char16_t));
    return core::utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  }
}

std::filesystem::path path_from_text(std::string_view text) {
  using Char = std::filesystem::path::value_type;
  if constexpr (std::is_same_v<Char, char>) {
    return std::filesystem::path(std::string(text));
  } else {
    const std::u16string wide = core::utf8_to_utf16(text);
    // Each UTF-16 unit is widened into one wchar_t, which relies on the same size equality.
    return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
  }
}

}  // namespace zarn::host::diagnose
