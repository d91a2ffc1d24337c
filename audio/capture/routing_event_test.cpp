/*
 * Checks debug_text against one expected string for each of the six kinds, driven by a table of
 * cases.
 */
#include "audio/capture/routing_event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::audio {
namespace {

// Sets all four fields so that each case spells out the whole event, including the fields its kind
// does not print.
RoutingEvent routing(RoutingEvent::Kind kind, std::string endpoint_id, bool role_comms,
                     std::uint32_t pid) {
  RoutingEvent event;
  event.kind = kind;
  event.endpoint_id = std::move(endpoint_id);
  event.role_comms = role_comms;
  event.pid = pid;
  return event;
}

// The cases include an endpoint id with an embedded quote, which must come out escaped inside the
// quotes. They also include an empty id, printed as "", and a pid of 0.
TEST(RoutingEventText, EachKindHasTheFormTheSessionLogs) {
  using Kind = RoutingEvent::Kind;
  struct Case {
    RoutingEvent event;
    std::string text;
  } cases[] = {
      {routing(Kind::DeviceAdded, "ep9", false, 0), R"(DeviceAdded("ep9"))"},
      {routing(Kind::DeviceRemoved, "ep\"1", false, 0), R"(DeviceRemoved("ep\"1"))"},
      {routing(Kind::DefaultChanged, "ep1", true, 0),
       R"(DefaultChanged { role_comms: true, endpoint_id: "ep1" })"},
      {routing(Kind::DefaultChanged, "", false, 0),
       R"(DefaultChanged { role_comms: false, endpoint_id: "" })"},
      {routing(Kind::SessionDisconnected, "", false, 4242), "SessionDisconnected { pid: 4242 }"},
      {routing(Kind::SessionStateChanged, "", false, 0), "SessionStateChanged { pid: 0 }"},
      {routing(Kind::SessionCreated, "ep1", false, 77),
       R"(SessionCreated { pid: 77, endpoint_id: "ep1" })"},
  };
  // EXPECT rather than ASSERT, so a failing case still lets the later cases run and report.
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.event), c.text);
}

}  // namespace
}  // namespace zarn::audio
