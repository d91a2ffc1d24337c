#include "connection/connect/tunnel.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zarn::host::connect {

namespace {

// Room for a typical reply header without growing.
constexpr std::size_t kInitialHeadRoom = 256;

// The pieces of `text` between runs of Unicode white space. `text` is valid UTF-8.
template <class Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  std::size_t i = 0;
  bool in_token = false;
  while (i < text.size()) {
    const core::Utf8Step step = core::decode_utf8_at(text, i);
    const bool blank = core::is_white_space(step.code_point);
    if (blank && in_token) {
      if (!visit(text.substr(start, i - start))) return;
      in_token = false;
    } else if (!blank && !in_token) {
      start = i;
      in_token = true;
    }
    i += step.length;
  }
  if (in_token) visit(text.substr(start));
}

}  // namespace

std::string connect_request(std::string_view authority, std::string_view version) {
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: ZarnTavrel/{1}\r\n\r\n",
                     authority, version);
}

std::optional<std::uint16_t> parse_proxy_status(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!core::is_valid_utf8(line)) return std::nullopt;
  std::string_view tokens[2];
  std::size_t count = 0;
  for_each_token(line, [&](std::string_view token) {
    tokens[count++] = token;
    return count < 2;
  });
  if (count < 2) return std::nullopt;
  if (tokens[0].size() < 7 || !tokens[0].starts_with("HTTP/1.")) return std::nullopt;
  return core::parse_decimal<std::uint16_t>(tokens[1]);
}

ConnectFailure proxy_write_failure(std::string_view error_text) {
  return ConnectFailure::proxy_failed(fmt::format("proxy write: {}", error_text));
}

ProxyReplyReader::State ProxyReplyReader::feed(char byte) {
  if (state_ != State::Reading) return state_;
  if (head_.empty()) head_.reserve(kInitialHeadRoom);
  head_.push_back(byte);
  if (head_.ends_with("\r\n\r\n")) return finish_head();
  if (head_.size() >= kProxyReplyHeadLimit) {
    return fail(ConnectFailure::proxy_failed("proxy response exceeds 8 KiB"));
  }
  return state_;
}

ProxyReplyReader::State ProxyReplyReader::on_eof() {
  if (state_ != State::Reading) return state_;
  return fail(ConnectFailure::proxy_failed("proxy closed the connection"));
}

ProxyReplyReader::State ProxyReplyReader::on_read_error(std::string_view error_text) {
  if (state_ != State::Reading) return state_;
  return fail(ConnectFailure::proxy_failed(fmt::format("proxy read: {}", error_text)));
}

ProxyReplyReader::State ProxyReplyReader::fail(ConnectFailure failure) {
  failure_ = std::move(failure);
  state_ = State::Failed;
  return state_;
}

ProxyReplyReader::State ProxyReplyReader::finish_head() {
  status_ = parse_proxy_status(head_);
  if (!status_) return fail(ConnectFailure::proxy_failed("malformed proxy response"));
  if (*status_ >= 200 && *status_ <= 299) {
    state_ = State::Admitted;
    return state_;
  }
  if (*status_ == 407) return fail(ConnectFailure{ConnectFailure::Kind::ProxyAuthRequired, {}});
  return fail(ConnectFailure::proxy_failed(fmt::format("proxy answered HTTP {}", *status_)));
}

}  // namespace zarn::host::connect
