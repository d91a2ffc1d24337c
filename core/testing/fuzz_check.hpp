#pragma once

// How a fuzz target reports a broken property: where and what on standard error, then an
// abort, which libFuzzer records as a crash together with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace zarn::core::testing {

[[noreturn]] inline void fuzz_fail(const char* what,
                                   std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "%s:%u: %s\n", where.file_name(), static_cast<unsigned>(where.line()), what);
  std::abort();
}

inline void fuzz_check(bool ok, const char* what,
                       std::source_location where = std::source_location::current()) {
  if (!ok) fuzz_fail(what, where);
}

}  // namespace zarn::core::testing
