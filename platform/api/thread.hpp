#pragma once

#include <string_view>

namespace zarn::platform {

// Names the calling thread for debuggers ("zarn-stdin"). Linux keeps 15 bytes.
void set_current_thread_name(std::string_view name);

}  // namespace zarn::platform
