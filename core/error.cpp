/*
 * Builds and inspects chained errors. Each added context is inserted at the front of the chain, so
 * the chain reads outermost first. The queries either join the texts or scan outward-in for a kind
 * or a code.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace zarn::core {

Error::Error(std::string text, ErrorKind kind, std::optional<std::int64_t> code) {
  chain_.push_back(Link{std::move(text), kind, code});
}

Error Error::os(std::uint32_t code, std::string_view os_text) {
  return Error(fmt::format("{} (os error {})", os_text, code), ErrorKind::Io,
               static_cast<std::int64_t>(code));
}

Error& Error::add_context(std::string outer, ErrorKind kind) {
  // Inserting at the front keeps the order outermost first. Each insert shifts every existing
  // link.
  chain_.insert(chain_.begin(), Link{std::move(outer), kind, std::nullopt});
  return *this;
}

// Rvalue-qualified, so a temporary can take context and be returned without copying its chain.
Error Error::context(std::string outer) && {
  add_context(std::move(outer));
  return std::move(*this);
}

std::string Error::full() const {
  std::string out;
  for (const auto& link : chain_) {
    // The separator goes only between links, so a single-link error prints its bare text.
    if (!out.empty()) out += ": ";
    out += link.text;
  }
  return out;
}

bool Error::has_kind(ErrorKind kind) const {
  for (const auto& link : chain_) {
    if (link.kind == kind) return true;
  }
  return false;
}

std::optional<std::int64_t> Error::any_code() const {
  for (const auto& link : chain_) {
    // The scan goes outermost first, so a code on an outer link hides any code deeper in the
    // chain.
    if (link.code) return link.code;
  }
  return std::nullopt;
}

}  // namespace zarn::core
