/*
 * Checks, case by case, that each ExitCode maps to its process status and name; InvalidArguments
 * shares status 2 and the name "Fatal" with Fatal.
 */
#include "core/exit_code.hpp"

#include <gtest/gtest.h>

namespace zarn::core {
namespace {

TEST(ExitCodeTest, NumbersAndNames) {
  struct Case {
    ExitCode code;
    int status;
    std::string_view name;
  };
  const Case cases[] = {
      {ExitCode::Clean, 0, "Clean"}, {ExitCode::Failed, 1, "Failed"},
      {ExitCode::Fatal, 2, "Fatal"}, {ExitCode::InvalidArguments, 2, "Fatal"},
      {ExitCode::Busy, 3, "Busy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_status(c.code), c.status) << c.name;
    EXPECT_EQ(to_string(c.code), c.name) << c.status;
  }
}

}  // namespace
}  // namespace zarn::core
