#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarn::host {

inline constexpr std::string_view kSessionMutexPrefix = "Global\\ZarnTavrel-";

// The outcome of taking the logon session's single-instance mutex.
struct SessionMutex {
  enum class Kind { Acquired, HeldElsewhere, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<core::Error> error;  // Unavailable only
};

// Creates "Global\ZarnTavrel-" + the logon SID. The name existing already means
// another host of this logon session runs (logged at INFO). The mutex is never owned
// or waited on, and stays open until the process ends.
SessionMutex acquire_session_mutex();

}  // namespace zarn::host
