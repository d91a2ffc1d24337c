/*
 * Checks audio_section_from on a fully successful inventory and on a failed one, comparing against
 * JSON written out by hand. The failed case also changes one field afterwards to separate the two
 * ways the softphone can come out null.
 */
#include "support/diagnose/audio_section.hpp"

#include <gtest/gtest.h>

namespace zarn::host::diagnose {
namespace {

TEST(AudioSectionTest, ListsSoftphoneAndBuild) {
  // Two render sessions, of which only the second (pid 9) is expected to match as the softphone.
  // The first must still be listed but not chosen.
  AudioInventory inventory{
      .capture_endpoints = std::vector<audio::AudioEndpoint>{{"{m1}", "Headset", true, false},
                                                             {"{m2}", "", false, true}},
      .render_sessions =
          std::vector<audio::RenderSession>{{7, "C:\\b\\browser.exe", "{s}", "Speakers"},
                                            {9, "C:\\T\\TamselSoftphone.exe", "{h}", "Headset"}},
      .windows_build = 22631,
      .process_loopback_supported = true};
  // Whole-object equality checks that there are exactly these five keys, with nothing extra. The
  // second device's empty name is kept as "", not dropped.
  const nlohmann::json expected = {
      {"capture_devices",
       {{{"endpoint_id", "{m1}"}, {"is_default_comms", true}, {"name", "Headset"}},
        {{"endpoint_id", "{m2}"}, {"is_default_comms", false}, {"name", ""}}}},
      {"process_loopback_supported", true},
      {"render_sessions",
       {{{"endpoint_id", "{s}"},
         {"endpoint_name", "Speakers"},
         {"image_path", "C:\\b\\browser.exe"},
         {"pid", 7}},
        {{"endpoint_id", "{h}"},
         {"endpoint_name", "Headset"},
         {"image_path", "C:\\T\\TamselSoftphone.exe"},
         {"pid", 9}}}},
      {"softphone",
       {{"endpoint_id", "{h}"}, {"image_path", "C:\\T\\TamselSoftphone.exe"}, {"pid", 9}}},
      {"windows_build", 22631},
  };
  EXPECT_EQ(audio_section_from(inventory), expected);
}

TEST(AudioSectionTest, FailedListsAreErrorObjectsAndLeaveNoSoftphone) {
  // The context wraps the message, so the expected error text is the context string, not "no
  // endpoints".
  core::Error failure = core::Error("no endpoints").context("list capture endpoints");
  AudioInventory inventory{.capture_endpoints = std::unexpected(failure),
                           .render_sessions = std::unexpected(failure),
                           .windows_build = std::nullopt,
                           .process_loopback_supported = false};
  const nlohmann::json section = audio_section_from(inventory);
  EXPECT_EQ(section["capture_devices"], (nlohmann::json{{"error", "list capture endpoints"}}));
  EXPECT_EQ(section["render_sessions"], (nlohmann::json{{"error", "list capture endpoints"}}));
  // The softphone is null here because the session list itself failed.
  EXPECT_EQ(section["softphone"], nullptr);
  EXPECT_EQ(section["windows_build"], nullptr);
  EXPECT_EQ(section["process_loopback_supported"], false);

  // A session list that succeeds but holds no softphone image covers the other way to a null
  // softphone.
  inventory.render_sessions = std::vector<audio::RenderSession>{{7, "C:\\b.exe", "{s}", "S"}};
  EXPECT_EQ(audio_section_from(inventory)["softphone"], nullptr);
}

}  // namespace
}  // namespace zarn::host::diagnose
