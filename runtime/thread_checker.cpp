/*
 * Binds a checker to the first thread that checks it, and prints the caller's location and aborts
 * when any other thread checks later.
 */
#include "runtime/thread_checker.hpp"

#include <cstdio>
#include <cstdlib>

namespace zarn::runtime {

void ThreadChecker::check_now(std::source_location where) const {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id expected{};
  // The exchange claims an unowned checker; when it fails, expected holds the current owner.
  if (owner_.compare_exchange_strong(expected, self) || expected == self) return;
  std::fprintf(stderr, "%s:%u: %s ran on a thread that does not own this object\n",
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::abort();
}

}  // namespace zarn::runtime
