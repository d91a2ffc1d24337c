/*
 * Gives each capture channel its printable name: Mic, otherwise System.
 */
#include "session/channel.hpp"

namespace zarn::host {

std::string_view to_string(SourceChannel channel) {
  return channel == SourceChannel::Mic ? "Mic" : "System";
}

}  // namespace zarn::host
