/*
 * Checks the simulated os_error_message against table texts, machine overrides, HRESULT unwrapping
 * and unknown codes, then the formatting of to_error and step_error, and the errno mapping with
 * its strerror fallback. Each test that reads messages installs a ScopedMachine first, since
 * os_error_message asks the current machine before its table.
 */
#include "platform/api/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/api/hresult.hpp"
#include "platform/sim/errno_map.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace {

TEST(SimOsError, MessagesAreTheSystemsOwn) {
  sim::ScopedMachine scoped(sim::Machine{});
  struct Case {
    std::uint32_t code;
    std::string_view message;
  };
  const Case cases[] = {
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {222, "The file type being saved or retrieved has been blocked."},
      {1008, "An attempt was made to reference a token that does not exist."},
      {0x80070005, "Access is denied."},  // a Win32 code inside an HRESULT
      {0x80004005, "Unspecified error"},
      {0x80070001 + 0xFFFE, "Unknown error"},
      {7, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_message(c.code), c.message) << c.code;
  // to_error appends " (os error N)" to the message and keeps the numeric code.
  EXPECT_EQ(to_error(OsError{5}).full(), "Access is denied. (os error 5)");
  EXPECT_EQ(to_error(OsError{5}).code(), 5);
  EXPECT_EQ(to_error(OsError{9999}).full(), "Unknown error (os error 9999)");
}

TEST(SimOsError, TheMachineMayWordAMessageItself) {
  sim::Machine machine;
  // The override is returned exactly, line break included, and covers only code 5; code 2 still
  // comes from the table.
  machine.os_error_messages[5] = "Denied\r\nover two lines.";
  sim::ScopedMachine scoped(std::move(machine));
  EXPECT_EQ(os_error_message(5), "Denied\r\nover two lines.");
  EXPECT_EQ(os_error_message(2), "The system cannot find the file specified.");
}

TEST(SimOsError, AStepErrorNamesTheStepWhereTheSystemHasNoMessage) {
  sim::Machine machine;
  machine.os_error_messages[0x80090326] = "The message received was unexpected.";
  sim::ScopedMachine scoped(std::move(machine));
  const struct {
    std::uint32_t code;
    std::string_view text;
  } cases[] = {
      {0x80090304, "TLS handshake failed (0x80090304)"},
      {0x00090317, "TLS handshake failed (0x00090317)"},
      {0x80090326, "The message received was unexpected. (os error 2148074278)"},
      {0x80004005, "Unspecified error (os error 2147500037)"},
  };
  for (const auto& c : cases) {
    const core::Error error = step_error(HResult{c.code}, "TLS handshake failed");
    EXPECT_EQ(error.full(), c.text);
    EXPECT_EQ(error.code(), static_cast<std::int64_t>(c.code)) << c.text;
    EXPECT_EQ(error.kind(), core::ErrorKind::Io) << c.text;
  }
}

TEST(SimOsError, ErrnoBecomesTheWindowsCode) {
  struct Case {
    int error_number;
    std::uint32_t code;
  };
  const Case cases[] = {{ENOENT, 2},  {ENOTDIR, 3},     {EACCES, 5},          {EPERM, 5},
                        {EISDIR, 5},  {EEXIST, 80},     {EINVAL, 87},         {ENOSPC, 112},
                        {EPIPE, 232}, {ENOTEMPTY, 145}, {ECONNREFUSED, 10061}};
  for (const auto& c : cases) {
    EXPECT_EQ(sim::os_error_from_errno(c.error_number).code, c.code) << c.error_number;
  }
  // An errno without a Windows twin keeps its own text.
  const auto other = sim::os_error_from_errno(ENOTTY);
  // The flagged code keeps ENOTTY in its low bits; the machine installed next lets
  // os_error_message reach its strerror branch.
  EXPECT_EQ(other.code, sim::kErrnoCodeFlag | ENOTTY);
  sim::ScopedMachine scoped(sim::Machine{});
  EXPECT_EQ(os_error_message(other.code), std::strerror(ENOTTY));
}

}  // namespace
}  // namespace zarn::platform
