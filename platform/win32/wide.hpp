#pragma once

// Conversions between the program's UTF-8 texts and the UTF-16 of the Win32 calls
// (wchar_t is 16 bits here).

#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace zarn::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string units = core::utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

inline std::u16string_view as_utf16(std::wstring_view wide) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

// None when the text holds an unpaired surrogate.
inline std::optional<std::string> from_wide(std::wstring_view wide) {
  return core::utf16_to_utf8(as_utf16(wide));
}

inline std::string from_wide_lossy(std::wstring_view wide) {
  return core::utf16_to_utf8_lossy(as_utf16(wide));
}

}  // namespace zarn::platform::win32
