#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zarn::core {

// The marker that replaces a bearer token.
inline constexpr std::string_view kRedactedMarker = "[redacted]";

// Replaces every compact JSON Web Token in the text by "[redacted]".
//
// A token starts at "eyJ" (the base64url encoding of `{"`) and is three runs of the
// base64url alphabet (A-Z a-z 0-9 - _) joined by "."; the first run begins with "eyJ".
// Once a token matched, every further "." followed by a run belongs to it as well, so
// the whole dotted chain goes (tokens written back to back leave nothing behind).
// Text without a token comes back unchanged. Works on bytes: no byte of a multi-byte
// UTF-8 character is in the alphabet, so valid UTF-8 stays valid.
std::string redact_tokens(std::string_view text);

// Bytes made valid UTF-8 (every invalid sequence replaced by U+FFFD, as utf8_lossy)
// with every token replaced, in one pass into one buffer: the same result as
// redact_tokens(utf8_lossy(bytes)). For the log writer, which does this to every line.
std::string redact_tokens_lossy(std::string_view bytes);

// A text from a peer (the server's close reason, an HTTP status phrase or answer body) as
// the host may keep, log or show it: every verbatim occurrence of any of `tokens`, the
// bearer tokens the capture has held (the one the connection carries and those it
// replaced: a peer may echo an older one), whatever their shape, then every JSON Web Token
// as redact_tokens does, replaced by "[redacted]". Occurrences that overlap or touch
// become one marker. A text that ends with a token's first 8 or more bytes (an echo cut
// off by a field's size) loses that ending too. Empty tokens are ignored. Every place
// where such a text enters the host calls this, before the text reaches a log line, a
// status or an error.
std::string redact_peer_text(std::string_view text, std::span<const std::string> tokens);

}  // namespace zarn::core
