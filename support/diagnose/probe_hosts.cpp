/*
 * Produces the ordered list of hosts the diagnostics probe. The configured list is read raw from
 * an environment variable, and cleaning happens only when it is merged after the last successful
 * host, so each repeat keeps its first position.
 */
#include "support/diagnose/probe_hosts.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "platform/api/env.hpp"

namespace zarn::host::diagnose {
namespace {

void add_candidate(std::vector<std::string>& hosts, std::string_view candidate) {
  const std::string_view trimmed = core::trim(candidate);
  if (trimmed.empty()) return;
  std::string host = core::ascii_lower(trimmed);
  // A host holding "*", such as "*.x.test" or "a*b", is dropped.
  if (host.find('*') != std::string::npos) return;
  // Hosts are compared after trimming and lowering, so " API.Example.test " and "api.example.test"
  // count as one.
  if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return;
  hosts.push_back(std::move(host));
}

}  // namespace

std::vector<std::string> probe_hosts_from(const std::optional<core::OsString>& value) {
  if (!value || !value->utf8 || core::trim(*value->utf8).empty()) {
    return {std::string(kPackagedProbeHost)};
  }
  std::vector<std::string> pieces;
  const std::string_view text = *value->utf8;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Once no comma is left, comma is npos and substr clamps the count to the rest of the text, so
    // ",," gives three empty pieces.
    pieces.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

std::vector<std::string> load_probe_hosts() {
  return probe_hosts_from(platform::env_var(kProbeHostsVariable));
}

std::vector<std::string> collect_probe_hosts(const std::optional<std::string>& last_host,
                                             const std::vector<std::string>& configured) {
  std::vector<std::string> hosts;
  if (last_host) add_candidate(hosts, *last_host);
  for (const std::string& candidate : configured) add_candidate(hosts, candidate);
  return hosts;
}

}  // namespace zarn::host::diagnose
