/*
 * Puts UTF-8 text on the Windows clipboard as Unicode text. The text is converted to UTF-16 and
 * copied into movable global memory, NUL included. The clipboard is then opened for the owner
 * window, emptied and given the memory. The memory is freed only when one of those steps failed.
 */
#include "support/tray/tray_clipboard.hpp"

#include <cstring>
#include <string>

#include "core/text.hpp"

namespace zarn::host {
namespace {

// Closes the clipboard when the scope ends; a failed close changes nothing.
class OpenClipboard {
 public:
  OpenClipboard() = default;
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;
  // Any error from closing is dropped, so closing cannot hide the result of the steps before it.
  ~OpenClipboard() { (void)platform::close_clipboard(); }
};

[[nodiscard]] core::Result<void> fill(platform::GlobalMemory memory, const std::u16string& units) {
  void* bytes = platform::global_lock(memory);
  if (bytes == nullptr) return core::fail("Could not lock clipboard memory");
  // Copies `size() + 1` units so the terminating NUL goes along, matching the allocation size in
  // `copy_text_to_clipboard`.
  std::memcpy(bytes, units.c_str(), (units.size() + 1) * sizeof(char16_t));
  (void)platform::global_unlock(memory);
  return {};
}

[[nodiscard]] core::Result<void> hand_over(platform::WindowHandle owner,
                                           platform::GlobalMemory memory) {
  if (auto opened = platform::open_clipboard(owner); !opened) {
    return std::unexpected(
        platform::to_error(opened.error()).context("Clipboard is busy; please try again"));
  }
  // Built only after opening succeeded, so the destructor closes a clipboard this code opened, on
  // every return below.
  const OpenClipboard open;
  // Emptying first makes this window the owner and removes earlier formats before the new data is
  // set.
  if (auto emptied = platform::empty_clipboard(); !emptied) {
    return std::unexpected(platform::to_error(emptied.error()));
  }
  if (auto set = platform::set_clipboard_data(platform::kCfUnicodeText, memory); !set) {
    return std::unexpected(platform::to_error(set.error()));
  }
  return {};
}

}  // namespace

core::Result<void> copy_text_to_clipboard(platform::WindowHandle owner, std::string_view text) {
  const std::u16string units = core::utf8_to_utf16(text);
  auto memory = platform::global_alloc_moveable((units.size() + 1) * sizeof(char16_t));
  if (!memory) return std::unexpected(platform::to_error(memory.error()));
  core::Result<void> copied = fill(*memory, units);
  if (copied) copied = hand_over(owner, *memory);
  // Only memory the clipboard took is no longer ours.
  if (!copied) (void)platform::global_free(*memory);
  return copied;
}

}  // namespace zarn::host
