/*
 * Tests the report builder together with its printers and neighbouring helpers: the member set and
 * key order, the copied and redacted base members, and the texts for failed section jobs and the
 * last API host. Reports are built with `build_report_with_log_dir` and a fixed log folder, so
 * results don't depend on the process's own log directory.
 */
#include "support/diagnose/report.hpp"

#include <gtest/gtest.h>

#include "support/diagnose/diagnostics_run.hpp"
#include "support/diagnose/local_daemon.hpp"
#include "support/diagnose/report_text.hpp"

namespace zarn::host::diagnose {
namespace {

// Two hosts from the registry source; `allowlist_source` is expected to print as "registry".
const ApiHostAllowlist kAllowlist{{"api.tavrel.example", "*.tavrel.example"},
                                  AllowlistSource::Registry};

TEST(ReportTest, KeysAreWrittenInByteOrderAtEveryDepth) {
  nlohmann::json report = build_report_with_log_dir(
      kAllowlist, nlohmann::json{{"proxy", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}},
      {ReachabilityEntry{.host = "h.test",
                         .route = "direct",
                         .tcp = "ok",
                         .tls = "ok",
                         .reason = std::nullopt,
                         .ms = 5}},
      std::filesystem::path("/logs"));
  // Supplies the expected keys that neither the builder nor the two origin lines below set
  // (capture, incarnation, state and the rest), so they are checked in the same ordering.
  add_daemon_status(report, std::nullopt, false, nullptr);
  report["origin_allowlist"] = {"http://localhost:*"};
  report["origin_allowlist_source"] = "env";

  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // Twenty keys in ascending byte order, whatever order they were inserted in; "log_dir" sorts
  // before "loopback" since 'g' < 'o'.
  EXPECT_EQ(keys, (std::vector<std::string>{"allowlist",
                                            "allowlist_source",
                                            "capture",
                                            "incarnation",
                                            "inventory",
                                            "last_failure",
                                            "last_handoff_at",
                                            "last_successful_connection",
                                            "log_dir",
                                            "loopback",
                                            "native_messaging_manifest",
                                            "origin_allowlist",
                                            "origin_allowlist_source",
                                            "protocol",
                                            "proxy",
                                            "reachability",
                                            "recording",
                                            "session_id",
                                            "state",
                                            "version"}));
  const std::string text = pretty_json_text(report);
  // Nested objects are sorted too: "a" precedes "z" in proxy, "b" comes first inside "a", and the
  // third level is indented by six spaces.
  EXPECT_LT(text.find("\"a\": {\n      \"b\": 3"), text.find("\"z\": 1"));
  // Reachability entries print with sorted members, and an absent reason prints as null.
  EXPECT_EQ(report["reachability"][0].dump(),
            R"({"host":"h.test","ms":5,"reason":null,"route":"direct","tcp":"ok","tls":"ok"})");
}

TEST(ReportTest, BaseMembersAndRedactedSections) {
  const nlohmann::json report = build_report_with_log_dir(
      kAllowlist,
      nlohmann::json{{"last_successful_connection", {{"api_host", "a.test"}, {"at", "t"}}},
                     {"proxy", {{"pac_url", " http://u:p@wpad/x.pac?k=1 "}}},
                     {"unknown", 1}},
      {}, std::filesystem::path("  https://u:p@h.test:8443/a/b?x=1  "));
  EXPECT_EQ(report["version"], "0.5.0");
  EXPECT_EQ(report["protocol"], 3);
  EXPECT_EQ(report["allowlist"], (nlohmann::json{"api.tavrel.example", "*.tavrel.example"}));
  EXPECT_EQ(report["allowlist_source"], "registry");
  // The expected value shows redaction trimming the blanks and dropping the user:password part and
  // the query string.
  EXPECT_EQ(report["log_dir"], "https://h.test:8443/a/b");
  EXPECT_EQ(report["proxy"]["pac_url"], "http://wpad/x.pac");
  EXPECT_EQ(report["last_successful_connection"],
            (nlohmann::json{{"api_host", "a.test"}, {"at", "t"}}));
  EXPECT_EQ(report["inventory"], nullptr);
  EXPECT_EQ(report["native_messaging_manifest"], nullptr);
  EXPECT_EQ(report["reachability"], nlohmann::json::array());
  // Only the keys in kSectionKeys are copied.
  EXPECT_FALSE(report.contains("unknown"));
  // No log folder gives null rather than an empty string.
  EXPECT_EQ(build_report_with_log_dir(kAllowlist, {}, {}, std::nullopt)["log_dir"], nullptr);
}

TEST(ReportTest, FailedSectionsJobTextAndLastHost) {
  using runtime::JoinError;
  EXPECT_EQ(failed_job_text(JoinError::cancelled(7)), "task 7 was cancelled");
  EXPECT_EQ(failed_job_text(JoinError::panicked(7, "boom")),
            "task 7 panicked with message \"boom\"");
  // An empty panic message leaves out the "with message" part.
  EXPECT_EQ(failed_job_text(JoinError::panicked(7, "")), "task 7 panicked");

  EXPECT_EQ(last_api_host({{"last_successful_connection", {{"api_host", "a.test"}}}}), "a.test");
  // The host must be a string; a number, a null section or an error-only object yields nothing.
  EXPECT_EQ(last_api_host({{"last_successful_connection", {{"api_host", 1}}}}), std::nullopt);
  EXPECT_EQ(last_api_host({{"last_successful_connection", nullptr}}), std::nullopt);
  EXPECT_EQ(last_api_host({{"error", "task 7 was cancelled"}}), std::nullopt);
}

}  // namespace
}  // namespace zarn::host::diagnose
