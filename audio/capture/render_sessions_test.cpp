/*
 * Table-driven tests that pin down each inventory rule, including edge cases: pid 0, expired
 * records left unfiltered by the ordering, byte-order sorting, trailing separators, letter case on
 * both sides of the softphone match, and the precedence of the default-endpoint rules. Small
 * builders make records with fixed defaults, so each case states only the fields it is about. One
 * test chains order_active_first, without_state and the softphone match to show that the ordering
 * decides which endpoint the softphone is reported on.
 */
#include "audio/capture/render_sessions.hpp"

#include <gtest/gtest.h>

namespace zarn::audio {
namespace {

constexpr SessionState kActive = SessionState::Active;
constexpr SessionState kInactive = SessionState::Inactive;
constexpr SessionState kExpired = SessionState::Expired;

// Builds a record whose endpoint defaults to ep-1 and whose friendly name is always Speakers, so
// tests that compare whole records must spell out other names.
RenderSession session(std::uint32_t pid, std::string path, std::string endpoint = "ep-1") {
  return RenderSession{pid, std::move(path), std::move(endpoint), "Speakers"};
}

// The fixed path ends in app.exe, which matches none of kSoftphoneImageNames, so these records
// only exercise ordering and endpoint rules.
CollectedSession collected(std::uint32_t pid, std::string endpoint, SessionState state) {
  return CollectedSession{session(pid, "C:\\App\\app.exe", std::move(endpoint)), state};
}

// Reduces records to their pids so an expected order can be written as a short list of numbers.
std::vector<std::uint32_t> pids(const std::vector<CollectedSession>& sessions) {
  std::vector<std::uint32_t> out;
  for (const CollectedSession& s : sessions) out.push_back(s.session.pid);
  return out;
}

// Matches against the shipped softphone names; the tests below that need other names call
// match_softphone_session directly.
std::optional<RenderSession> match_softphone(const std::vector<RenderSession>& sessions) {
  return match_softphone_session(sessions, kSoftphoneImageNames);
}

TEST(RenderSessionInventory, KeepsSessionsWithAPidThatHaveNotExpired) {
  struct Case {
    std::uint32_t pid;
    SessionState state;
    bool kept;
  };
  // Only pid 0 and Expired are refused: the largest pid, 0xFFFFFFFF, is kept like any other
  // nonzero value.
  const Case cases[] = {
      {7, kActive, true},
      {7, kInactive, true},
      {7, kExpired, false},
      {0, kActive, false},
      {0, kInactive, false},
      {0, kExpired, false},
      {0xFFFFFFFF, kInactive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pid " << c.pid << " state " << static_cast<int>(c.state));
    EXPECT_EQ(keep_session(c.pid, c.state), c.kept);
  }
}

TEST(RenderSessionInventory, ActiveFirstKeepsTheOrderWithinBothGroups) {
  const std::vector<CollectedSession> sessions = {
      collected(1, "ep-1", kInactive), collected(2, "ep-1", kActive),
      collected(3, "ep-2", kExpired),  collected(4, "ep-2", kActive),
      collected(5, "ep-1", kInactive), collected(6, "ep-3", kActive),
  };
  const auto ordered = order_active_first(sessions);
  // Active pids 2, 4 and 6 come first in input order, then 1, 3 and 5; pid 3 is Expired and still
  // present, because the ordering does not filter.
  EXPECT_EQ(pids(ordered), (std::vector<std::uint32_t>{2, 4, 6, 1, 3, 5}));
  // The records travel whole, states included.
  EXPECT_EQ(ordered[0], sessions[1]);
  // ordered[4] is pid 3, so its Expired state moved along with it.
  EXPECT_EQ(ordered[4], sessions[2]);

  // When every record is in the same group, the input order comes back unchanged.
  EXPECT_EQ(pids(order_active_first({collected(1, "a", kActive), collected(2, "a", kActive)})),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(pids(order_active_first({collected(1, "a", kInactive), collected(2, "a", kInactive)})),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(order_active_first({}).empty());
}

TEST(RenderSessionInventory, WithoutStateKeepsRecordsAndOrder) {
  const std::vector<CollectedSession> sessions = {
      {RenderSession{9, "C:\\b.exe", "ep-2", ""}, kActive},
      {RenderSession{3, "", "ep-1", "Headset"}, kInactive},
  };
  // An empty path and an empty friendly name pass through untouched, and record order is kept.
  EXPECT_EQ(without_state(sessions),
            (std::vector<RenderSession>{{9, "C:\\b.exe", "ep-2", ""}, {3, "", "ep-1", "Headset"}}));
  EXPECT_TRUE(without_state({}).empty());
}

TEST(RenderSessionInventory, ActiveEndpointIdsAreSortedByByteAndUnique) {
  struct Case {
    std::string_view what;
    std::vector<CollectedSession> sessions;
    std::vector<std::string> ids;
  };
  // Each case isolates one rule: duplicates collapse, endpoints with no Active session are left
  // out, and plain byte comparison puts B (0x42) before a (0x61) and a shorter prefix before its
  // extensions.
  const Case cases[] = {
      {"none", {}, {}},
      {"two active sessions on one endpoint",
       {collected(1, "ep-1", kActive), collected(2, "ep-1", kActive)},
       {"ep-1"}},
      {"endpoints with inactive sessions only are absent",
       {collected(1, "ep-3", kInactive), collected(2, "ep-1", kActive),
        collected(3, "ep-3", kInactive), collected(4, "ep-2", kExpired)},
       {"ep-1"}},
      {"an endpoint active through one of its sessions",
       {collected(1, "ep-2", kInactive), collected(2, "ep-2", kActive)},
       {"ep-2"}},
      {"capitals sort before small letters",
       {collected(1, "a", kActive), collected(2, "B", kActive)},
       {"B", "a"}},
      {"bytes above 0x7F sort last",
       {collected(1, "\xC3\xA9", kActive), collected(2, "z", kActive),
        collected(3, "\xC3\xA9", kActive), collected(4, "A", kActive)},
       {"A", "z", "\xC3\xA9"}},
      {"a prefix sorts first",
       {collected(1, "ep-10", kActive), collected(2, "ep-1", kActive)},
       {"ep-1", "ep-10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(active_endpoint_ids(c.sessions), c.ids);
  }
}

TEST(SoftphoneSession, MatchesTheLastPathComponentInAnyCase) {
  struct Case {
    std::string_view path;
    std::string_view file_name;
    bool matches;
  };
  // Only the text after the last separator is compared, and it must equal a listed name in full: a
  // trailing separator leaves nothing to match, while suffixes, missing extensions, a leading
  // space and longer names all fail. Non-ASCII directories do not affect the result.
  const Case cases[] = {
      {"C:\\P\\TamselSoftPhone.exe", "TamselSoftPhone.exe", true},
      {"/opt/TAMSEL.SOFTPHONE.EXE", "TAMSEL.SOFTPHONE.EXE", true},
      {"softphone.exe", "softphone.exe", true},
      {"C:/a\\b/Softphone.exe", "Softphone.exe", true},
      {"C:\\a/b\\SOFTPHONE.exe", "SOFTPHONE.exe", true},
      {"C:\\Users\\\xC3\x96ZG\xC3\x9CR\\Softphone.exe", "Softphone.exe", true},
      {"C:\\dir\\", "", false},
      {"C:\\softphone.exe\\", "", false},
      {"C:\\softphone.exe/", "", false},
      {"", "", false},
      {"softphone.exe.bak", "softphone.exe.bak", false},
      {"C:\\X\\mysoftphone.exe", "mysoftphone.exe", false},
      {"C:\\X\\softphone.ex", "softphone.ex", false},
      {"C:\\X\\softphone", "softphone", false},
      {"C:\\X\\ softphone.exe", " softphone.exe", false},
      {"C:\\softphone.exe\\run.exe", "run.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(image_file_name(c.path), c.file_name);
    // Each path is wrapped in a one-record list, so has_value reflects that path alone.
    const auto found = match_softphone({session(12, std::string(c.path))});
    EXPECT_EQ(found.has_value(), c.matches);
  }
}

TEST(SoftphoneSession, NamesAreLoweredTooAndTheirOrderPlaysNoPart) {
  // Pids 4 and 5 have empty file names; pid 2 comes before pid 3 in the list, which is what the
  // first two cases rely on.
  const std::vector<RenderSession> sessions = {
      session(4, ""), session(5, "C:\\X\\"), session(1, "C:\\X\\chrome.exe"),
      session(2, "C:\\X\\SoftPhone.exe"), session(3, "C:\\X\\tamselsoftphone.exe")};
  struct Case {
    std::string_view what;
    std::vector<std::string_view> names;
    std::uint32_t pid;  // 0 for no match
  };
  const Case cases[] = {
      {"the listed names", {"tamselsoftphone.exe", "tamsel.softphone.exe", "softphone.exe"}, 2},
      {"the listed names reversed",
       {"softphone.exe", "tamsel.softphone.exe", "tamselsoftphone.exe"},
       2},
      {"only the first name", {"TAMSELSOFTPHONE.EXE"}, 3},
      {"a name in capitals", {"CHROME.EXE"}, 1},
      {"no names", {}, 0},
      {"an empty name never meets an empty file name", {""}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = match_softphone_session(sessions, c.names);
    EXPECT_EQ(found ? found->pid : 0, c.pid);
  }
}

TEST(SoftphoneSession, NonAsciiNamesAndPathsAreLoweredAlike) {
  // "ТЕЛЕФОН.EXE" in the path, "Телефон.exe" as the name.
  const std::vector<RenderSession> sessions = {
      session(5, "C:\\\xD0\x9F\\\xD0\xA2\xD0\x95\xD0\x9B\xD0\x95\xD0\xA4\xD0\x9E\xD0\x9D.EXE")};
  const std::string_view names[] = {"\xD0\xA2\xD0\xB5\xD0\xBB\xD0\xB5\xD1\x84\xD0\xBE\xD0\xBD.exe"};
  // Both the path's file name and the given name pass through core::unicode_lower, so a match here
  // requires that function to fold the non-ASCII letters on both sides.
  const auto found = match_softphone_session(sessions, names);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, 5u);
}

TEST(SoftphoneSession, FirstMatchingSessionInListOrderWinsAsAWholeCopy) {
  const std::vector<RenderSession> sessions = {
      session(1, ""),
      session(2, "C:\\X\\notepad.exe"),
      RenderSession{3, "C:\\X\\softphone.exe", "ep-3", ""},
      RenderSession{4, "C:\\X\\TamselSoftphone.exe", "ep-4", "Headset"},
  };
  // Pid 3 wins over pid 4 by list position, and the returned copy keeps its endpoint and empty
  // friendly name.
  EXPECT_EQ(match_softphone(sessions), (RenderSession{3, "C:\\X\\softphone.exe", "ep-3", ""}));
  EXPECT_FALSE(match_softphone({}).has_value());
  // Only empty file names are present here, so nothing can match.
  EXPECT_FALSE(match_softphone({session(1, ""), session(2, "C:\\X\\")}).has_value());
}

TEST(SoftphoneSession, ChosenOnTheEndpointWhereItIsActive) {
  // The softphone plays on two endpoints and is active on the second only.
  const std::vector<CollectedSession> sessions = {
      {RenderSession{40, "C:\\P\\TamselSoftPhone.exe", "ep-speakers", "Speakers"}, kInactive},
      {RenderSession{41, "C:\\P\\browser.exe", "ep-speakers", "Speakers"}, kActive},
      {RenderSession{40, "C:\\P\\TamselSoftPhone.exe", "ep-headset", "Headset"}, kActive},
  };
  // The ordering moves the Active headset record of pid 40 ahead of its inactive speakers record,
  // so the match returns the headset one.
  const auto found = match_softphone(without_state(order_active_first(sessions)));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, sessions[2].session);
  // Without the ordering the inactive session would win.
  EXPECT_EQ(match_softphone(without_state(sessions))->endpoint_id, "ep-speakers");
}

TEST(DefaultRenderEndpoint, FirstMatchingRuleWins) {
  using Id = std::optional<std::string>;
  struct Case {
    std::string_view what;
    Id console;
    Id comms;
    std::vector<std::string> active;
    Id chosen;
  };
  const Id none = std::nullopt;
  // Cases follow the rule table in order; an empty string still counts as a present default, and
  // ids are compared exactly, both between the defaults and against the active list.
  const Case cases[] = {
      {"no defaults", none, none, {}, none},
      {"no defaults, an active endpoint", none, none, {"ep-a"}, none},
      {"console only", "ep-a", none, {}, "ep-a"},
      {"console only, another endpoint active", "ep-a", none, {"ep-b"}, "ep-a"},
      {"console only, empty id", "", none, {}, ""},
      {"communications only", none, "ep-b", {}, "ep-b"},
      {"communications only, another endpoint active", none, "ep-b", {"ep-a"}, "ep-b"},
      {"both the same", "ep-a", "ep-a", {}, "ep-a"},
      {"both the same, another endpoint active", "ep-a", "ep-a", {"ep-b"}, "ep-a"},
      {"console active, communications not", "ep-a", "ep-b", {"ep-a"}, "ep-a"},
      {"console active among others", "ep-a", "ep-b", {"ep-c", "ep-a"}, "ep-a"},
      {"communications active, console not", "ep-a", "ep-b", {"ep-b"}, "ep-b"},
      {"both active", "ep-a", "ep-b", {"ep-a", "ep-b"}, "ep-b"},
      {"neither active", "ep-a", "ep-b", {"ep-c"}, "ep-b"},
      {"nothing active", "ep-a", "ep-b", {}, "ep-b"},
      {"ids differing in case only are different", "ep-A", "ep-a", {"ep-A"}, "ep-A"},
      {"active ids compare exactly", "ep-A", "ep-a", {"EP-A"}, "ep-a"},
      {"a prefix is not a match", "ep-a", "ep-b", {"ep-ab"}, "ep-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_default_render_endpoint(c.console, c.comms, c.active), c.chosen);
  }
}

}  // namespace
}  // namespace zarn::audio
