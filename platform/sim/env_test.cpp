/*
 * Tests environment lookup against real process variables: each case sets its own variable, checks
 * the exact, lossy and path views, and removes the variable when its scope ends.
 */
#include "platform/api/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarn::platform {
namespace {

// Sets a variable for one test and removes it afterwards.
class ScopedVariable {
 public:
  // Overwrites any value already set; only the name pointer is kept, so the name must outlive the
  // object, as the string literals here do.
  ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(SimEnv, ValuesAndTheirUnicodeView) {
  ScopedVariable text("ZARN_TEST_ENV_TEXT", "caf\xC3\xA9");
  ScopedVariable empty("ZARN_TEST_ENV_EMPTY", "");
  // The literal is split so the hex escape ends at the invalid byte instead of taking in the
  // letter after it.
  ScopedVariable bytes("ZARN_TEST_ENV_BYTES",
                       "a\xFF"
                       "b");

  const auto value = env_var("ZARN_TEST_ENV_TEXT");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->utf8, "caf\xC3\xA9");
  EXPECT_EQ(value->lossy, "caf\xC3\xA9");
  EXPECT_EQ(value->path, std::filesystem::path("caf\xC3\xA9"));
  EXPECT_EQ(env_text("ZARN_TEST_ENV_TEXT"), "caf\xC3\xA9");

  // Set but empty is not unset.
  EXPECT_EQ(env_text("ZARN_TEST_ENV_EMPTY"), "");

  // Not valid Unicode: present as bytes, absent as text.
  const auto raw = env_var("ZARN_TEST_ENV_BYTES");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->utf8, std::nullopt);
  EXPECT_EQ(raw->lossy,
            "a\xEF\xBF\xBD"
            "b");
  // The path keeps the raw bytes unchanged, unlike the lossy text.
  EXPECT_EQ(raw->path.native(),
            "a\xFF"
            "b");
  EXPECT_EQ(env_text("ZARN_TEST_ENV_BYTES"), std::nullopt);

  EXPECT_EQ(env_var("ZARN_TEST_ENV_UNSET"), std::nullopt);
  EXPECT_EQ(env_text("ZARN_TEST_ENV_UNSET"), std::nullopt);
}

TEST(SimEnv, NamesThatCannotNameAVariable) {
  ScopedVariable text("ZARN_TEST_ENV_TEXT", "x");
  EXPECT_EQ(env_var(""), std::nullopt);
  // 23 characters: the 18 of the set variable's name, a NUL and 4 more; the lookup must not stop
  // at the NUL and find that variable.
  EXPECT_EQ(env_var(std::string_view("ZARN_TEST_ENV_TEXT\0tail", 23)), std::nullopt);
  EXPECT_EQ(env_var("ZARN_TEST_ENV_TEXT=x"), std::nullopt);
}

}  // namespace
}  // namespace zarn::platform
