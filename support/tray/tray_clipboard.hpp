#pragma once

// Putting a text on the clipboard as Unicode text, owned by the tray window.

#include <string_view>

#include "core/error.hpp"
#include "platform/api/tray_shell.hpp"

namespace zarn::host {

// Copies the text (UTF-16 with its terminating NUL) into movable global memory and hands
// it to the clipboard. Once the clipboard is open it is always closed again, whichever
// later step failed; memory the clipboard did not take is freed. A clipboard held by
// another program is "Clipboard is busy; please try again" caused by the system error.
[[nodiscard]] core::Result<void> copy_text_to_clipboard(platform::WindowHandle owner,
                                                        std::string_view text);

}  // namespace zarn::host
