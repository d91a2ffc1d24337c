#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::core {

// What kind of failure an error is, where callers need to tell failures apart
// without reading texts. Most errors are `Other`.
enum class ErrorKind : std::uint8_t {
  Other,
  Io,
  TimedOut,
  InvalidInput,
  ProcessLoopbackUnsupported,
  ConnectionClosed,  // the connection was closed or had ended before the call
};

// An error value: a chain of context texts, outermost first, each link with an
// optional kind and code. Printed in its alternate form ("outer: inner: root").
class Error {
 public:
  struct Link {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
    std::optional<std::int64_t> code;
  };

  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other,
                 std::optional<std::int64_t> code = std::nullopt);

  // An operating-system error: "<os text> (os error <code>)", kind Io, with the code.
  [[nodiscard]] static Error os(std::uint32_t code, std::string_view os_text);

  // Adds an outer context text; the existing chain becomes its cause.
  Error& add_context(std::string outer, ErrorKind kind = ErrorKind::Other);
  [[nodiscard]] Error context(std::string outer) &&;

  const std::vector<Link>& chain() const { return chain_; }  // outermost first
  const std::string& message() const { return chain_.front().text; }
  // The alternate form: every link joined by ": ", outermost first.
  std::string full() const;
  // The kind and code of the outermost link.
  ErrorKind kind() const { return chain_.front().kind; }
  std::optional<std::int64_t> code() const { return chain_.front().code; }
  // Whether any link of the chain has this kind.
  bool has_kind(ErrorKind kind) const;
  // The first code found in the chain, outermost first.
  std::optional<std::int64_t> any_code() const;

 private:
  std::vector<Link> chain_;  // never empty
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// Adds a context text to the error of a failed result, leaving a success as it is.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().add_context(std::move(outer));
  return result;
}

}  // namespace zarn::core
