/*
 * Tests the tray's support actions against the simulated shell. Each test gets a fresh temporary
 * root holding the logs, state and Downloads folders, and its own environment variables. The
 * fixture's fakes stand in for the diagnostics run and the ZIP writer: one counts runs, the other
 * records each request, and either fails when an error is set. Checks read back the CreateProcessW
 * command lines the simulated shell recorded, the captured log entries, and the variant
 * alternative each action returns. Standalone tests cover argument quoting, Explorer command lines
 * and the local time texts.
 */
#include "support/tray/tray_actions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "core/text.hpp"
#include "platform/api/random.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/tray_shell.hpp"
#include "support/diagnose/report_text.hpp"

namespace zarn::host {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;

// Every variable the tests change: the constructor saves and unsets them, and the destructor puts
// back what was there, so the host's own environment neither leaks in nor is left changed.
constexpr const char* kVariables[] = {"ZARN_TAVREL_LOG_DIR", "LOCALAPPDATA", "COMPUTERNAME",
                                      "USERPROFILE", "ZARN_TAVREL_STATE_DIR"};

// One recorded Explorer start per line, so a test can compare every start, and how many there
// were, with one string.
std::string command_lines() {
  std::string out;
  for (const auto& call : sim::shell_calls("CreateProcessW")) {
    out += call["command_line"].get<std::string>() + "\n";
  }
  return out;
}

// Used in assertion messages, which are only built when the assertion fails, so `std::get` runs
// only on results expected to be `ActionFailed`.
const core::Error& failure_of(const TrayActionResult& result) {
  return std::get<ActionFailed>(result).error;
}

// The actions against the simulated shell, a temporary folder for the logs, the
// Downloads folder and the state, and fakes of the diagnostics run and the ZIP writer.
class TrayActionsTest : public ::testing::Test {
 public:
  // The root gets a random UUID so concurrent or leftover runs never share folders. The computer
  // name has a space and a '#' to show it is passed through unchanged. The local time is fixed so
  // the ZIP name's stamp is predictable.
  TrayActionsTest() {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    sim::reset_shell();
    root = fs::temp_directory_path() / ("zarn-tray-actions-" + platform::random_uuid().to_string());
    fs::create_directories(root);
    set("ZARN_TAVREL_LOG_DIR", (root / "logs").string());
    set("ZARN_TAVREL_STATE_DIR", (root / "state").string());
    set("COMPUTERNAME", "Front Desk #2");
    sim::set_downloads_folder(core::utf8_to_utf16((root / "Downloads").string()));
    sim::set_local_time(platform::LocalTime{2026, 3, 7, 9, 5, 4});
    // Counts every call, including failing ones, so tests can check that a failure came after
    // exactly one diagnostics run.
    deps.collect_diagnostics = [this]() -> core::Result<nlohmann::json> {
      ++diagnostics_runs;
      if (diagnostics_error) return std::unexpected(*diagnostics_error);
      return report;
    };
    // Writes no file: it records the request and returns the name the real writer would use from
    // the output folder and stamp, or fails with `bundle_error`.
    deps.write_log_bundle =
        [this](const support_zip::LogBundleRequest& request) -> core::Result<fs::path> {
      requests.push_back(request);
      if (bundle_error) return std::unexpected(*bundle_error);
      return request.output_dir / ("zarn-tavrel-logs-" + request.timestamp + ".zip");
    };
  }
  // Also removes the temporary root, ignoring errors so a cleanup failure cannot fail the test.
  ~TrayActionsTest() override {
    for (const char* name : kVariables) {
      if (const auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    sim::reset_shell();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  fs::path root;
  TrayActionDeps deps;
  nlohmann::json report = {
      {"version", "0.5.0"}, {"protocol", 3}, {"reachability", nlohmann::json::array()}};
  std::optional<core::Error> diagnostics_error;
  std::optional<core::Error> bundle_error;
  int diagnostics_runs = 0;
  std::vector<support_zip::LogBundleRequest> requests;

 private:
  std::map<std::string, std::string> saved_;
};

// A stored state file is written first, so the request's `state` must equal its JSON and not be
// null.
TEST_F(TrayActionsTest, DownloadLogsWritesTheZipIntoDownloadsAndSelectsItInExplorer) {
  core::testing::LogCapture logs;
  fs::create_directories(root / "state");
  std::ofstream(root / "state" / "state.json")
      << R"({"api_host":"api.example.test","at":"2026-03-07T08:00:00.000Z"})";
  const auto result = run_tray_action(TrayAction::DownloadLogs, deps);
  ASSERT_TRUE(std::holds_alternative<LogsSaved>(result)) << failure_of(result).full();

  ASSERT_EQ(requests.size(), 1u);
  const support_zip::LogBundleRequest& request = requests[0];
  EXPECT_EQ(request.log_dir, root / "logs");
  EXPECT_EQ(request.output_dir, root / "Downloads");
  EXPECT_EQ(request.machine_name, "Front Desk #2");
  EXPECT_EQ(request.timestamp, "20260307-090504");
  EXPECT_EQ(request.state,
            (nlohmann::json{{"api_host", "api.example.test"}, {"at", "2026-03-07T08:00:00.000Z"}}));
  EXPECT_EQ(request.diagnose, report);
  EXPECT_EQ(request.about.version, "0.5.0");
  EXPECT_EQ(request.about.local_time, "2026-03-07T09:05:04 (Windows local time)");
  // The UTC time is read live, so only its form is checked: 24 characters ending in 'Z'.
  ASSERT_EQ(request.about.utc_time.size(), 24u);
  EXPECT_EQ(request.about.utc_time.back(), 'Z');

  const fs::path zip = root / "Downloads" / "zarn-tavrel-logs-20260307-090504.zip";
  EXPECT_EQ(command_lines(), "explorer.exe /select,\"" + zip.string() + "\"\n");
  const auto saved = logs.find("support logs saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].level, core::log::Level::Info);
  EXPECT_EQ(saved[0].target, "tavrel_host::tray::actions");
  EXPECT_EQ(saved[0].text(), "support logs saved path=" + zip.string());
}

// The simulated machine supplies the build number, and the Downloads folder is set again inside
// its scope. The cases show that an unset COMPUTERNAME becomes "unknown" while an empty one stays
// empty.
TEST_F(TrayActionsTest, DownloadLogsFillsTheMachineNameStateAndBuildFromWhatIsThere) {
  sim::Machine machine;
  machine.os_build = 22631;
  sim::ScopedMachine scoped(std::move(machine));
  sim::set_downloads_folder(core::utf8_to_utf16((root / "Downloads").string()));
  struct Case {
    std::optional<std::string> computer_name;
    std::string machine_name;
  };
  for (const Case& c : {Case{std::nullopt, "unknown"}, Case{"", ""}, Case{"PC-7", "PC-7"}}) {
    if (c.computer_name) {
      set("COMPUTERNAME", *c.computer_name);
    } else {
      ::unsetenv("COMPUTERNAME");
    }
    requests.clear();
    const auto result = run_tray_action(TrayAction::DownloadLogs, deps);
    ASSERT_TRUE(std::holds_alternative<LogsSaved>(result));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].machine_name, c.machine_name);
    EXPECT_EQ(requests[0].state, nullptr);  // no stored connection
    EXPECT_EQ(requests[0].about.windows_build, "22631");
  }
}

// Each case resets the errors, requests, shell, Downloads folder and log variable first, so only
// its own `arrange` step differs. `bundles` and `explorers` show how far the action got before it
// stopped.
TEST_F(TrayActionsTest, DownloadLogsFailuresEndTheActionAtTheirStep) {
  struct Case {
    std::string name;
    std::function<void(TrayActionsTest&)> arrange;
    std::string error;
    std::size_t bundles;
    std::size_t explorers;
  };
  const std::vector<Case> cases = {
      {"diagnostics",
       [](TrayActionsTest& t) { t.diagnostics_error = core::Error("runtime: out of threads"); },
       "runtime: out of threads", 0, 0},
      {"no log folder",
       [](TrayActionsTest&) {
         ::unsetenv("ZARN_TAVREL_LOG_DIR");
         ::unsetenv("LOCALAPPDATA");
       },
       "Log directory is unavailable", 0, 0},
      {"no downloads folder", [](TrayActionsTest&) { sim::set_downloads_folder(std::nullopt); },
       "Downloads folder is unavailable", 0, 0},
      {"the zip writer",
       [](TrayActionsTest& t) {
         // The context is added outside the message, so `full()` gives "write log bundle: No space
         // left".
         t.bundle_error = core::Error("No space left").context("write log bundle");
       },
       "write log bundle: No space left", 1, 0},
  };
  for (const Case& c : cases) {
    diagnostics_error.reset();
    bundle_error.reset();
    requests.clear();
    sim::reset_shell();
    sim::set_downloads_folder(core::utf8_to_utf16((root / "Downloads").string()));
    set("ZARN_TAVREL_LOG_DIR", (root / "logs").string());
    diagnostics_runs = 0;
    c.arrange(*this);
    const auto result = run_tray_action(TrayAction::DownloadLogs, deps);
    ASSERT_TRUE(std::holds_alternative<ActionFailed>(result)) << c.name;
    EXPECT_EQ(failure_of(result).full(), c.error) << c.name;
    EXPECT_EQ(diagnostics_runs, 1) << c.name;  // every failure comes after the full run
    EXPECT_EQ(requests.size(), c.bundles) << c.name;
    EXPECT_EQ(sim::shell_calls("CreateProcessW").size(), c.explorers) << c.name;
  }
}

// Explorer fails with system error 2 after the fake writer has returned a path. The error chain
// holds three levels, from the outer "Logs saved at ..." down to the system text, and the "saved"
// log entry is still there.
TEST_F(TrayActionsTest, AZipWrittenBeforeExplorerFailsIsReportedAsSaved) {
  core::testing::LogCapture logs;
  sim::fail_shell_call("CreateProcessW", 2);
  const auto result = run_tray_action(TrayAction::DownloadLogs, deps);
  const fs::path zip = root / "Downloads" / "zarn-tavrel-logs-20260307-090504.zip";
  ASSERT_TRUE(std::holds_alternative<ActionFailed>(result));
  const auto& chain = failure_of(result).chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].text, "Logs saved at " + zip.string() + ", but Explorer could not open");
  EXPECT_EQ(chain[1].text, "Could not open Explorer");
  EXPECT_EQ(chain[2].text, "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(logs.find("support logs saved").size(), 1u);
}

// An empty known folder is treated like a missing one. An empty USERPROFILE is treated like an
// unset one, so both end in the error.
TEST_F(TrayActionsTest, TheDownloadsFolderFallsBackToTheProfile) {
  struct Case {
    std::optional<std::u16string> known;
    std::optional<std::string> profile;
    std::optional<std::string> expected;  // none: the error
  };
  const std::vector<Case> cases = {
      {u"/users/a/Downloads", "/users/a", "/users/a/Downloads"},
      {std::nullopt, "/users/b", "/users/b/Downloads"},
      {u"", "/users/c", "/users/c/Downloads"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    sim::set_downloads_folder(c.known);
    if (c.profile) {
      set("USERPROFILE", *c.profile);
    } else {
      ::unsetenv("USERPROFILE");
    }
    const auto folder = downloads_folder();
    if (c.expected) {
      ASSERT_TRUE(folder) << *c.expected;
      EXPECT_EQ(*folder, fs::path(*c.expected));
    } else {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().full(), "Downloads folder is unavailable");
    }
  }
}

// A space in the path makes the plain folder form quoted. Opening the folder never runs
// diagnostics.
TEST_F(TrayActionsTest, OpenLogsFolderCreatesTheFolderAndOpensIt) {
  const fs::path logs = root / "two words" / "logs";
  set("ZARN_TAVREL_LOG_DIR", logs.string());
  const auto result = run_tray_action(TrayAction::OpenLogsFolder, deps);
  ASSERT_TRUE(std::holds_alternative<FolderOpened>(result)) << failure_of(result).full();
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(command_lines(), "explorer.exe \"" + logs.string() + "\"\n");
  EXPECT_EQ(diagnostics_runs, 0);
}

// An empty ZARN_TAVREL_LOG_DIR does not name the current folder: both actions fall back to the
// folder under LOCALAPPDATA.
TEST_F(TrayActionsTest, AnEmptyLogDirVariableMeansTheDefaultFolder) {
  set("ZARN_TAVREL_LOG_DIR", "");
  set("LOCALAPPDATA", (root / "local").string());
  const auto result = run_tray_action(TrayAction::OpenLogsFolder, deps);
  ASSERT_TRUE(std::holds_alternative<FolderOpened>(result));
  EXPECT_TRUE(fs::is_directory(root / "local" / "Zarn Tavrel" / "logs"));
  const auto download = run_tray_action(TrayAction::DownloadLogs, deps);
  ASSERT_TRUE(std::holds_alternative<LogsSaved>(download));
  EXPECT_EQ(requests.back().log_dir, root / "local" / "Zarn Tavrel" / "logs");
}

// Three failures in turn: no log folder at all, a file in the way of the folder, and Explorer
// refused. The second adds no context, so its chain has just the system error.
TEST_F(TrayActionsTest, OpenLogsFolderFailures) {
  // No folder at all.
  ::unsetenv("ZARN_TAVREL_LOG_DIR");
  auto result = run_tray_action(TrayAction::OpenLogsFolder, deps);
  EXPECT_EQ(failure_of(result).full(), "Log directory is unavailable");

  // A file where a parent folder should be: the system's error, nothing added.
  std::ofstream(root / "blocker") << "x";
  set("ZARN_TAVREL_LOG_DIR", (root / "blocker" / "logs").string());
  result = run_tray_action(TrayAction::OpenLogsFolder, deps);
  ASSERT_TRUE(std::holds_alternative<ActionFailed>(result));
  EXPECT_EQ(failure_of(result).chain().size(), 1u);
  EXPECT_NE(failure_of(result).message().find("(os error"), std::string::npos);
  EXPECT_TRUE(sim::shell_calls("CreateProcessW").empty());

  // Explorer cannot start; the folder made stays.
  set("ZARN_TAVREL_LOG_DIR", (root / "made").string());
  // The folder is created before Explorer fails, and it stays.
  sim::fail_shell_call("CreateProcessW", 5);
  result = run_tray_action(TrayAction::OpenLogsFolder, deps);
  EXPECT_EQ(failure_of(result).full(), "Could not open Explorer: Access is denied. (os error 5)");
  EXPECT_TRUE(fs::is_directory(root / "made"));
}

// The text is exactly `pretty_json_text` of the report with two-space indents, starting with '{'
// and ending with '}' with no newline after it.
TEST_F(TrayActionsTest, CopyDiagnosticsIsThePrettyReportWithoutAFinalNewline) {
  const auto result = run_tray_action(TrayAction::CopyDiagnostics, deps);
  const auto& text = std::get<DiagnosticsText>(result).text;
  EXPECT_EQ(text, diagnose::pretty_json_text(report));
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"protocol\": 3,\n"), std::string::npos);

  diagnostics_error = core::Error("cannot build runtime");
  const auto failed = run_tray_action(TrayAction::CopyDiagnostics, deps);
  EXPECT_EQ(failure_of(failed).full(), "cannot build runtime");
}

// Each case covers one quoting rule: no quoting needed, spaces, the empty string, a trailing
// backslash, embedded quotes, a backslash before a quote, and a tab.
TEST(ExplorerCommandLineTest, ArgumentsAreQuotedByTheWindowsRules) {
  struct Case {
    std::u16string argument;
    std::u16string quoted;
  };
  const std::vector<Case> cases = {
      {u"C:\\logs", u"C:\\logs"},
      {u"C:\\two words\\logs", u"\"C:\\two words\\logs\""},
      {u"", u"\"\""},
      {u"C:\\a b\\", u"\"C:\\a b\\\\\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"tab\there", u"\"tab\there\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_command_line_argument(c.argument), c.quoted);
  }
}

// With select, the path with spaces is only wrapped in quotes. Without select, a path with no
// spaces is left bare.
TEST(ExplorerCommandLineTest, SelectQuotesThePathItselfWithoutEscaping) {
  EXPECT_EQ(explorer_command_line("/Users/a b/Downloads/x.zip", true),
            u"explorer.exe /select,\"/Users/a b/Downloads/x.zip\"");
  EXPECT_EQ(explorer_command_line("/logs", false), u"explorer.exe /logs");
}

// Every field is padded: the year to four digits, the others to two.
TEST(LocalTimeTextsTest, StampAndTextArePadded) {
  const auto texts = local_time_texts(platform::LocalTime{987, 1, 2, 3, 4, 5});
  EXPECT_EQ(texts.stamp, "09870102-030405");
  EXPECT_EQ(texts.text, "0987-01-02T03:04:05 (Windows local time)");
}

}  // namespace
}  // namespace zarn::host
