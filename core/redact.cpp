#include "core/redact.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/text.hpp"

namespace zarn::core {
namespace {

constexpr std::string_view kTokenPrefix = "eyJ";

bool in_token_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The end of the run of alphabet characters starting at `from`.
std::size_t run_end(std::string_view text, std::size_t from) {
  while (from < text.size() && in_token_alphabet(text[from])) ++from;
  return from;
}

// Where "." plus a non-empty run starting at `dot` ends, or none.
std::size_t dotted_run_end(std::string_view text, std::size_t dot) {
  if (dot >= text.size() || text[dot] != '.') return std::string_view::npos;
  const std::size_t end = run_end(text, dot + 1);
  return end > dot + 1 ? end : std::string_view::npos;
}

// The end of the token (with its whole dotted chain) whose first run ends at
// `first_run_end`, or none when fewer than three segments follow the prefix.
std::size_t token_end(std::string_view text, std::size_t first_run_end) {
  std::size_t end = first_run_end;
  for (int segment = 2; segment <= 3; ++segment) {
    end = dotted_run_end(text, end);
    if (end == std::string_view::npos) return end;
  }
  for (std::size_t more = dotted_run_end(text, end); more != std::string_view::npos;
       more = dotted_run_end(text, end)) {
    end = more;
  }
  return end;
}

// Appends `text` with every token replaced.
void append_redacted(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t at = text.find(kTokenPrefix, search);
    if (at == std::string_view::npos) break;
    const std::size_t first_run_end = run_end(text, at + kTokenPrefix.size());
    // The first segment needs at least one character after the prefix.
    const std::size_t end = first_run_end > at + kTokenPrefix.size()
                                ? token_end(text, first_run_end)
                                : std::string_view::npos;
    if (end == std::string_view::npos) {
      // A prefix inside this run would fail the same way.
      search = first_run_end;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(kRedactedMarker);
    copied = search = end;
  }
  out.append(text.substr(copied));
}

// The stretch [begin, end) of a text that a marker replaces.
struct Stretch {
  std::size_t begin;
  std::size_t end;
};

// A peer that echoes a token into a field of bounded size (a close reason holds at most
// 123 bytes) cuts it off: the text then ends with the token's first bytes. A shorter
// ending may be a coincidence, and gives away too little to matter.
constexpr std::size_t kMinEchoedPrefix = 8;

// Adds the stretches `secret` covers in `text`: every occurrence (overlapping ones
// included) and an ending that is a cut-off copy of it.
void add_stretches(std::vector<Stretch>& out, std::string_view text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, at + 1)) {
    out.push_back({at, at + secret.size()});
  }
  for (std::size_t length = std::min(secret.size() - 1, text.size()); length >= kMinEchoedPrefix;
       --length) {
    if (text.ends_with(secret.substr(0, length))) {
      out.push_back({text.size() - length, text.size()});
      return;
    }
  }
}

// `text` with each run of overlapping or touching stretches replaced by one marker.
std::string replace_stretches(std::string_view text, std::vector<Stretch> stretches) {
  std::ranges::sort(stretches, {}, &Stretch::begin);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < stretches.size();) {
    const std::size_t begin = stretches[i].begin;
    std::size_t end = stretches[i].end;
    for (++i; i < stretches.size() && stretches[i].begin <= end; ++i)
      end = std::max(end, stretches[i].end);
    out.append(text.substr(copied, begin - copied));
    out.append(kRedactedMarker);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_peer_text(std::string_view text, std::span<const std::string> tokens) {
  // The tokens first: a JSON Web Token found inside one would otherwise leave the rest of
  // it behind.
  std::vector<Stretch> stretches;
  for (const std::string& token : tokens) add_stretches(stretches, text, token);
  return redact_tokens(replace_stretches(text, std::move(stretches)));
}

std::string redact_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_redacted(out, text);
  return out;
}

std::string redact_tokens_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Tokens are ASCII, and neither an invalid byte nor U+FFFD belongs to one: each run
  // of valid text between invalid sequences is redacted on its own.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_at(bytes, i);
    if (!step.valid) {
      append_redacted(out, bytes.substr(run_start, i - run_start));
      append_utf8(out, kReplacementCharacter);
      run_start = i + step.length;
    }
    i += step.length;
  }
  append_redacted(out, bytes.substr(run_start));
  return out;
}

}  // namespace zarn::core
