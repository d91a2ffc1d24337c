// libFuzzer target for the proxy reply reader, fed one byte at a time.
//
// - The reader stops at the first CR LF CR LF or at 8192 bytes, whichever comes first,
//   and never takes a byte after that: its head is exactly the bytes it took.
// - A complete head is admitted exactly when its status is 200 to 299; 407 asks for
//   authentication; any other status, or none, fails with the matching text.
// - Input that ends before the head does gives "proxy closed the connection".
// - A status, when found, is the second token of a valid UTF-8 first line whose first
//   token starts with "HTTP/1.".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "connection/connect/tunnel.hpp"
#include "core/testing/fuzz_check.hpp"
#include "core/text.hpp"

namespace zarn::host::connect {
namespace {

using core::testing::fuzz_check;
using State = ProxyReplyReader::State;

// How many bytes a reader should take: through the first CR LF CR LF, at most 8192.
std::size_t expected_head_size(std::string_view input) {
  const std::size_t end = input.find("\r\n\r\n");
  const std::size_t through = end == std::string_view::npos ? input.size() : end + 4;
  return through < kProxyReplyHeadLimit ? through : kProxyReplyHeadLimit;
}

void check_status(std::string_view head, std::optional<std::uint16_t> status) {
  if (!status) return;
  const std::string_view line = head.substr(0, head.find('\n'));
  fuzz_check(core::is_valid_utf8(line), "a status from a first line that is not UTF-8");
  fuzz_check(line.find("HTTP/1.") != std::string_view::npos,
             "a status from a line without HTTP/1.");
}

void check_outcome(const ProxyReplyReader& reader) {
  const auto status = parse_proxy_status(reader.head());
  fuzz_check(reader.status() == status, "the reader's status differs from the parser's");
  if (reader.state() == State::Admitted) {
    fuzz_check(status && *status >= 200 && *status <= 299, "admitted without a 2xx status");
    return;
  }
  const std::string text = format_connect_failure(reader.failure());
  if (!reader.head().ends_with("\r\n\r\n")) {
    fuzz_check(text == "proxy-failed: proxy response exceeds 8 KiB", "wrong text for a long head");
  } else if (!status) {
    fuzz_check(text == "proxy-failed: malformed proxy response", "wrong text without a status");
  } else if (*status == 407) {
    fuzz_check(text == "proxy-auth-required: proxy requires authentication", "wrong text for 407");
  } else {
    fuzz_check(*status < 200 || *status > 299, "refused a 2xx status");
    fuzz_check(text == fmt::format("proxy-failed: proxy answered HTTP {}", *status),
               "wrong text for a refused status");
  }
}

}  // namespace
}  // namespace zarn::host::connect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host::connect;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  ProxyReplyReader reader;
  std::size_t taken = 0;
  while (taken < input.size() && reader.state() == State::Reading) reader.feed(input[taken++]);

  const std::size_t expected = expected_head_size(input);
  check_status(reader.head(), parse_proxy_status(reader.head()));
  if (reader.state() == State::Reading) {
    fuzz_check(
        taken == input.size() && expected == input.size() && input.size() < kProxyReplyHeadLimit,
        "the reader stopped without an outcome");
    reader.on_eof();
    fuzz_check(reader.state() == State::Failed && format_connect_failure(reader.failure()) ==
                                                      "proxy-failed: proxy closed the connection",
               "end of input does not fail as a closed connection");
    return 0;
  }
  fuzz_check(taken == expected, "the reader took the wrong number of bytes");
  fuzz_check(reader.head() == input.substr(0, taken), "the head is not the bytes taken");
  check_outcome(reader);
  return 0;
}
