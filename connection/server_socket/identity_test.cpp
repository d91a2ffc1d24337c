/*
 * Checks the identity header value against exact expected JSON. It covers what is read from the
 * environment and a simulated registry, the escaping to printable ASCII, and the halving that
 * keeps the value within kIdentityValueLimit. ScopedIdentityEnv sets the four variables the
 * identity reads for each case and restores them afterwards. platform::sim::ScopedMachine supplies
 * the registry. Most tests call build_telemetry_identity directly so that every input, including
 * version and os, is fixed by the test.
 */
#include "connection/server_socket/identity.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "platform/sim/machine.hpp"

namespace zarn::host::server_socket {
namespace {

// Sets the four variables the identity reads for the test's scope; none stays unset.
class ScopedIdentityEnv {
 public:
  // Previous values are saved before anything changes. A name missing from the map or mapped to
  // nullopt is unset. An empty string is set as empty, which the identity treats as blank.
  explicit ScopedIdentityEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const char* name : kNames) {
      if (const char* old = ::getenv(name)) saved_[name] = old;
      const auto it = values.find(name);
      if (it != values.end() && it->second) {
        ::setenv(name, it->second->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Restores each saved value, and unsets variables that were unset before, so tests do not leak
  // variables into each other.
  ~ScopedIdentityEnv() {
    for (const char* name : kNames) {
      const auto it = saved_.find(name);
      if (it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"COMPUTERNAME", "HOSTNAME", "USERNAME", "USER"};
  std::map<std::string, std::string> saved_;
};

TEST(Identity, CollectsFromTheEnvironment) {
  platform::sim::ScopedMachine machine(platform::sim::Machine{});
  ScopedIdentityEnv env({{"USERNAME", "\xc3\xa9"}, {"COMPUTERNAME", ""}, {"HOSTNAME", "h"}});
  // The mic and softphone name are absent, so both serialise as null, while found stays true.
  IdentityInput input{"U", std::nullopt, std::nullopt, true};
  EXPECT_EQ(collect_telemetry_identity(input),
            R"({"incarnation":"U","machine":"h","mic":null,"os":"windows","rate":16000,)"
            R"("softphone":{"found":true,"name":null},"user":"\u00e9","version":"0.5.0"})");
}

TEST(Identity, MachineAndUserVariables) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string machine_and_user;
  };
  // Cases in order: nothing is set; both first choices win; blank or empty first choices fall
  // back, with " h " kept untrimmed; an ideographic space counts as blank and "\xff" is not valid
  // UTF-8, and with HOSTNAME and USER unset both fields become null.
  const Case cases[] = {
      {{}, R"("machine":null,"user":null)"},
      {{{"COMPUTERNAME", "PC1"}, {"HOSTNAME", "h"}, {"USERNAME", "ann"}, {"USER", "u"}},
       R"("machine":"PC1","user":"ann")"},
      {{{"COMPUTERNAME", " \t "}, {"HOSTNAME", " h "}, {"USERNAME", ""}, {"USER", "u"}},
       R"("machine":" h ","user":"u")"},
      {{{"COMPUTERNAME", "\xe3\x80\x80"}, {"USERNAME", "\xff"}},  // ideographic space, not UTF-8
       R"("machine":null,"user":null)"},
  };
  platform::sim::ScopedMachine machine(platform::sim::Machine{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine_and_user);
    ScopedIdentityEnv env(c.env);
    const std::string value = collect_telemetry_identity({"U", std::nullopt, std::nullopt, false});
    const auto machine_at = value.find("\"machine\"");
    const auto user_at = value.find("\"user\"");
    // Cuts each "key":value pair up to the next comma. This works because no value in these cases
    // contains a comma.
    const std::string got = value.substr(machine_at, value.find(',', machine_at) - machine_at) +
                            "," + value.substr(user_at, value.find(',', user_at) - user_at);
    EXPECT_EQ(got, c.machine_and_user);
  }
}

TEST(Identity, EscapesToPrintableAscii) {
  struct Case {
    std::string mic;
    std::string escaped;
  };
  const Case cases[] = {
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\u0001\u007f")"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", R"("\u00e9t\u00e9 \u20ac")"},
      {"/~ ", R"("/~ ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string value = build_telemetry_identity("0.5.0", "windows", std::nullopt,
                                                       std::nullopt, {"U", c.mic, "app.exe", true});
    EXPECT_EQ(value,
              R"({"incarnation":"U","machine":null,"mic":)" + c.escaped +
                  R"(,"os":"windows","rate":16000,"softphone":{"found":true,"name":"app.exe"},)"
                  R"("user":null,"version":"0.5.0"})");
    // Checked on every byte, so any value is usable as a header value.
    for (char byte : value) EXPECT_TRUE(byte >= 0x20 && byte <= 0x7e);
  }
}

TEST(Identity, EmptyMicNameIsNull) {
  const std::string value =
      build_telemetry_identity("0.5.0", "windows", "m", "u", {"U", "", std::nullopt, false});
  EXPECT_NE(value.find(R"("mic":null)"), std::string::npos);
  EXPECT_NE(value.find(R"("softphone":{"found":false,"name":null})"), std::string::npos);
}

// The field's value as it appears in the serialised object (plain ASCII fields only).
std::string field_of(const std::string& value, const std::string& key) {
  // Skips the opening quote, the key, the closing quote, the colon and the value's opening quote:
  // key.size() + 4 characters past the match.
  const auto start = value.find("\"" + key + "\":\"") + key.size() + 4;
  return value.substr(start, value.find('"', start) - start);
}

TEST(Identity, LongFieldsAreHalvedUntilTheValueFits) {
  struct Case {
    std::string name;
    std::string user;
    std::string mic;
    std::size_t user_size;
    std::size_t mic_size;
  };
  // The os and version here are short enough that they are never the longest field, so only user
  // and mic are cut.
  const Case cases[] = {
      // 3000 -> 1500 -> 750: the other fields keep their text.
      {"long mic", "ann", std::string(3000, 'm'), 3, 750},
      // Equal lengths: the mic (later) goes first, then the user (now longer).
      {"tie", std::string(600, 'u'), std::string(600, 'm'), 300, 300},
      // The user is longest: 900 -> 450; still too long, now the mic is: 500 -> 250.
      {"user first", std::string(900, 'u'), std::string(500, 'm'), 450, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = build_telemetry_identity("0.5.0", "Windows 11 Pro", "PC", c.user,
                                                       {"U", c.mic, std::nullopt, false});
    EXPECT_LE(value.size(), kIdentityValueLimit);
    EXPECT_EQ(field_of(value, "user"), c.user.substr(0, c.user_size));
    EXPECT_EQ(field_of(value, "mic"), c.mic.substr(0, c.mic_size));
    EXPECT_EQ(field_of(value, "os"), "Windows 11 Pro");
    EXPECT_EQ(field_of(value, "version"), "0.5.0");
  }
}

TEST(Identity, HalvingKeepsWholeCharacters) {
  // Half of 1202 bytes is 601, inside the character that starts at 599 or 600: the cut
  // moves down to where that character starts.
  const std::string a599(599, 'a');
  const std::string a600(600, 'a');
  struct Case {
    std::string mic;
    std::string kept;
  };
  // Cases: the euro sign covers 599..601 and the cut moves back to 599; é covers 600..601 and the
  // cut moves to 600; all ASCII cuts exactly at 601. One halving is enough in each case, since 601
  // bytes of mic fits.
  const Case cases[] = {
      {a599 + "\xe2\x82\xac" + a600, a599},
      {a600 + "\xc3\xa9" + a600, a600},
      {a600 + "a" + a600 + "a", a600 + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mic.size());
    const std::string value = build_telemetry_identity(
        "0.5.0", "windows", std::nullopt, std::nullopt, {"U", c.mic, std::nullopt, false});
    EXPECT_EQ(field_of(value, "mic"), c.kept);
  }
}

TEST(Identity, AnOversizedIncarnationEndsTheCutting) {
  // The 2000-byte incarnation alone exceeds the limit and is never cut, so every cuttable field is
  // halved down to empty.
  const std::string value = build_telemetry_identity(
      "0.5.0", "windows", "m", "u", {std::string(2000, 'i'), "mic", "app.exe", true});
  EXPECT_GT(value.size(), kIdentityValueLimit);
  // The empty version shows that cutting ran until the longest field was empty, and stopped there
  // rather than looping.
  EXPECT_NE(value.find(R"("version":"")"), std::string::npos);
}

TEST(Identity, WindowsVersionFromTheRegistry) {
  struct Case {
    std::string values;
    std::string text;
  };
  const Case cases[] = {
      {R"("ProductName":{"type":"sz","value":"Windows 10 Pro"},)"
       R"("DisplayVersion":{"type":"sz","value":"22H2"},)"
       R"("CurrentBuild":{"type":"sz","value":"19045"})",
       "Windows 10 Pro 22H2 build 19045"},
      {R"("ProductName":{"type":"sz","value":"Windows 10 Pro"},)"
       R"("CurrentBuild":{"type":"sz","value":"19045"})",
       "Windows 10 Pro build 19045"},
      {R"("ProductName":{"type":"dword","value":7},)"
       R"("DisplayVersion":{"type":"expand_sz","value":"23H2"})",
       "23H2"},
      {R"("Other":{"type":"sz","value":"x"})", "windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Builds a simulated HKLM CurrentVersion key with the given values.
    auto machine = platform::sim::parse_machine(
        R"({"registry":{"HKLM":{"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":{)" + c.values +
        "}}}}");
    ASSERT_TRUE(machine.has_value());
    platform::sim::ScopedMachine scoped(*machine);
    // read_windows_version is used rather than the cached windows_version so that each case sees
    // its own simulated registry.
    EXPECT_EQ(read_windows_version(), c.text);
  }
  // An empty machine has no key at all, which falls back to the same "windows".
  platform::sim::ScopedMachine empty(platform::sim::Machine{});
  EXPECT_EQ(read_windows_version(), "windows");
}

}  // namespace
}  // namespace zarn::host::server_socket
