// libFuzzer target for the proxy address parsers: an HTTPS_PROXY value, a WinHTTP proxy
// list and the NO_PROXY and bypass matchers.
//
// - A parsed proxy has a non-empty UTF-8 host without ASCII capitals, Unicode white
//   space, control or format characters, and a port from 1 to 65535 (the default when
//   the text has none).
// - Its authority ("host:port", IPv6 in brackets) parses back to the same proxy.
// - A NO_PROXY list that is the proxy's host name (letters, digits, "." and "-") names
//   that host.
// - The matchers accept any text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/connect/env_proxy.hpp"
#include "connection/connect/proxy_address.hpp"
#include "connection/connect/winhttp_list.hpp"
#include "core/testing/fuzz_check.hpp"
#include "core/text.hpp"

namespace zarn::host::connect {
namespace {

using core::testing::fuzz_check;

bool is_visible_lower_case(std::string_view host) {
  for (std::size_t i = 0; i < host.size();) {
    const core::Utf8Step step = core::decode_utf8_at(host, i);
    const char32_t c = step.code_point;
    if (!step.valid || core::is_white_space(c) || core::is_control(c) || core::is_format(c) ||
        (c >= 'A' && c <= 'Z')) {
      return false;
    }
    i += step.length;
  }
  return true;
}

void check_endpoint(const ProxyEndpoint& endpoint) {
  fuzz_check(!endpoint.host.empty(), "empty proxy host");
  fuzz_check(endpoint.port != 0, "proxy port 0");
  fuzz_check(is_visible_lower_case(endpoint.host),
             "proxy host that is not UTF-8, or holds white space, a control or format "
             "character or a capital");
  // Brackets inside an unbracketed IPv6 host cannot survive a second parse; such a host
  // is used only as it is.
  if (endpoint.host.find_first_of("[]") == std::string::npos) {
    const auto again = parse_host_port(format_authority(endpoint.host, endpoint.port), 1);
    fuzz_check(again.has_value() && *again == endpoint, "authority does not parse back");
  }
  const bool plain_name = std::all_of(endpoint.host.begin(), endpoint.host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (plain_name) {
    fuzz_check(no_proxy_matches(endpoint.host, endpoint.host), "NO_PROXY misses its own host");
  }
}

}  // namespace
}  // namespace zarn::host::connect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host::connect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto proxy = parse_proxy_url(text, 1080)) check_endpoint(*proxy);
  if (const auto picked = pick_https_proxy(text)) check_endpoint(*picked);
  no_proxy_matches(text, "api.example.com");
  bypass_list_matches(text, "api.example.com");
  const std::size_t half = text.size() / 2;
  no_proxy_matches(text.substr(0, half), text.substr(half));
  bypass_list_matches(text.substr(0, half), text.substr(half));
  return 0;
}
