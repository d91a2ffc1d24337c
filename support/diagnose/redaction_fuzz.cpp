// libFuzzer target for the report's string redaction, which reads texts from outside
// (environment values, proxy settings, daemon replies).
//
// Properties: no token survives; valid UTF-8 stays valid; after two passes the text is
// stable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/redact.hpp"
#include "core/testing/fuzz_check.hpp"
#include "core/text.hpp"
#include "support/diagnose/redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zarn::core::testing::fuzz_check;
  using zarn::host::diagnose::redact_report_string;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string once = redact_report_string(text);
  fuzz_check(zarn::core::redact_tokens(once) == once, "a token survived");
  if (zarn::core::is_valid_utf8(text)) {
    fuzz_check(zarn::core::is_valid_utf8(once), "valid UTF-8 became invalid");
  }
  // The report applies the walk twice; a cut before "?" may leave blanks that only the
  // second pass trims, after which the text is stable.
  const std::string twice = redact_report_string(once);
  fuzz_check(redact_report_string(twice) == twice, "a third pass changed the text");
  return 0;
}
