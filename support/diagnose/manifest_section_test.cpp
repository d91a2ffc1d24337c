/*
 * Exercises the manifest check against real files in a temporary folder and the registration
 * lookup against simulated registries. The cases cover a resolving relative path, failure steps
 * that keep what was found so far, files refused by kind or size, and which hive and value types
 * are accepted. Registry string decoding is tested on byte buffers built in place.
 */
#include "support/diagnose/manifest_section.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/machine.hpp"

namespace zarn::host::diagnose {
namespace {

namespace fs = std::filesystem;

class ManifestSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zarn-manifest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Two executables with the same content in different folders, so a match has to come from the
    // path, not the bytes.
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "copy");
    write(dir_ / "bin" / "host.exe", "exe");
    write(dir_ / "copy" / "host.exe", "exe");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Always writes the same manifest.json, so each call replaces the previous case's text.
  std::string manifest(const std::string& text) {
    write(dir_ / "manifest.json", text);
    return (dir_ / "manifest.json").string();
  }
  std::string exe() const { return (dir_ / "bin" / "host.exe").string(); }

  fs::path dir_;
};

TEST_F(ManifestSectionTest, ARelativePathNamingThisExecutableResolves) {
  const std::string path =
      manifest(R"({"path":"bin/host.exe","allowed_origins":["chrome-extension://x/"]})");
  const nlohmann::json expected = {
      {"allowed_origins", {"chrome-extension://x/"}},
      {"executable_path", (dir_ / "bin" / "host.exe").string()},
      {"exists", true},
      {"manifest_path", path},
      {"parses", true},
      {"path_matches_executable", true},
      {"resolves", true},
  };
  EXPECT_EQ(check_native_messaging_manifest(path, exe()), expected);
  // Through a link, the same file.
  fs::create_symlink(dir_ / "bin" / "host.exe", dir_ / "link.exe");
  EXPECT_EQ(check_native_messaging_manifest(path, (dir_ / "link.exe").string())["resolves"], true);
}

TEST_F(ManifestSectionTest, EachFailedStepKeepsWhatWasFoundWithItsError) {
  // Each case lists only the members to check plus the expected error; members it does not list go
  // unchecked.
  struct Case {
    const char* name;
    std::string text;
    nlohmann::json members;  // as they must read
    std::string error;       // the start of "error"; empty: no error member
  } cases[] = {
      {"a copy elsewhere",
       R"({"path":"copy/host.exe"})",
       {{"parses", true}, {"resolves", false}, {"path_matches_executable", false}},
       ""},
      {"missing executable",
       R"({"path":"gone.exe"})",
       {{"parses", true}, {"resolves", false}, {"executable_path", (dir_ / "gone.exe").string()}},
       "The system cannot find the file specified. (os error 2)"},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"path\":\"bin/host.exe\"}",
       {{"parses", false}, {"allowed_origins", nullptr}},
       " "},
      {"an array",
       R"([1,2])",
       {{"parses", true}, {"allowed_origins", nullptr}},
       "manifest path is missing"},
      {"origins as a string",
       R"({"allowed_origins":"x","path":7})",
       {{"allowed_origins", "x"}},
       "manifest path is missing"},
      {"bad json", "{\n \"path\": }", {{"parses", false}}, " "},
  };
  for (const Case& c : cases) {
    const nlohmann::json section = check_native_messaging_manifest(manifest(c.text), exe());
    for (const auto& [key, value] : c.members.items()) {
      // A member the section lacks compares as "<absent>", so a missing key fails the check
      // instead of reading as null.
      EXPECT_EQ(section.value(key, nlohmann::json("<absent>")), value) << c.name << " " << key;
    }
    // "error" must be present exactly when the case expects one, so the copy case shows that a
    // mismatch alone adds no error.
    ASSERT_EQ(section.contains("error"), !c.error.empty()) << c.name;
    // A single space marks cases whose text comes from the JSON reader; only its " at line " part
    // is checked, since the rest is the reader's own wording.
    if (c.error == " ") {  // the reader's own words, with where it stopped
      EXPECT_NE(section["error"].get<std::string>().find(" at line "), std::string::npos) << c.name;
    } else if (!c.error.empty()) {
      EXPECT_EQ(section["error"], c.error) << c.name;
    }
  }
}

TEST_F(ManifestSectionTest, AMissingManifestFileIsAnError) {
  const nlohmann::json section =
      check_native_messaging_manifest((dir_ / "none.json").string(), exe());
  EXPECT_EQ(section["exists"], false);
  EXPECT_EQ(section["parses"], false);
  EXPECT_EQ(section["error"], "The system cannot find the file specified. (os error 2)");
  // Reading failed before the path step, so that member was never added.
  EXPECT_FALSE(section.contains("executable_path"));
  // A folder is no manifest file.
  EXPECT_EQ(check_native_messaging_manifest(dir_.string(), exe())["exists"], false);
}

// Only a regular file of at most 1 MiB is read: a FIFO without a writer, a device
// without end, a folder and a larger file are each refused, with a text naming which.
TEST_F(ManifestSectionTest, AnythingButARegularFileOfAtMostOneMebibyteIsRefused) {
  // Opening a FIFO with no writer for reading blocks, so this case only finishes if the FIFO is
  // refused without waiting on it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  write(dir_ / "big.json", std::string(2 * kMaxManifestBytes, ' '));
  // The manifest text is 23 characters, so the padding makes the file exactly kMaxManifestBytes
  // long and shows that the limit itself is still read.
  write(dir_ / "limit.json",
        R"({"path":"bin/host.exe"})" + std::string(kMaxManifestBytes - 23, ' '));
  struct Case {
    fs::path path;
    bool exists;
    std::string error;
  };
  // Only big.json is a regular file, so it alone reports "exists" as true.
  const Case cases[] = {
      {dir_ / "fifo", false, "manifest path names a pipe, not a regular file"},
      {"/dev/zero", false, "manifest path names a device, not a regular file"},
      {dir_ / "bin", false, "manifest path names a folder, not a file"},
      {dir_ / "big.json", true, "manifest file exceeds 1 MiB"},
  };
  for (const Case& c : cases) {
    const nlohmann::json section = check_native_messaging_manifest(c.path.string(), exe());
    EXPECT_EQ(section["exists"], c.exists) << c.path;
    EXPECT_EQ(section["parses"], false) << c.path;
    EXPECT_EQ(section["error"], c.error) << c.path;
  }
  EXPECT_EQ(check_native_messaging_manifest((dir_ / "limit.json").string(), exe())["resolves"],
            true);
}

TEST_F(ManifestSectionTest, OnlyTheMachineWideRegistrationIsRead) {
  const std::string path = manifest(R"({"path":"bin/host.exe"})");
  const std::string key = R"(Software\\Google\\Chrome\\NativeMessagingHosts\\com.plovast.tavrel)";
  auto machine_with = [&](const std::string& hive, const std::string& value) {
    // Builds the simulated machine's JSON with the key's default value ("") under the given hive;
    // the backslashes are doubled because the key sits inside a JSON string.
    auto parsed = platform::sim::parse_machine(R"({"registry":{")" + hive + R"(":{")" + key +
                                               R"(":{"":)" + value + "}}}}");
    EXPECT_TRUE(parsed) << parsed.error().full();
    // Points the simulated running executable at the one the manifest names, so a registration
    // that is found resolves.
    parsed->exe_path = dir_ / "bin" / "host.exe";
    return std::move(*parsed);
  };
  const std::string sz = R"({"type":"sz","value":")" + path + "\"}";
  {
    platform::sim::ScopedMachine machine(machine_with("HKCU", sz));
    // A registration only under the current user is not seen: the machine-wide open fails with the
    // not-found error, and no other member is reported.
    EXPECT_EQ(report_native_messaging_host(),
              (nlohmann::json{{"error", "The system cannot find the file specified. (os error 2)"},
                              {"resolves", false}}));
  }
  {
    platform::sim::ScopedMachine machine(machine_with("HKLM", sz));
    EXPECT_EQ(report_native_messaging_host()["resolves"], true);
  }
  {
    // A DWORD is no string type, so registry_string's error text is reported.
    platform::sim::ScopedMachine machine(machine_with("HKLM", R"({"type":"dword","value":1})"));
    EXPECT_EQ(
        report_native_messaging_host(),
        (nlohmann::json{
            {"error", "The file type being saved or retrieved has been blocked. (os error 222)"},
            {"resolves", false}}));
  }
}

TEST(RegistryStringTest, TextTypesAreDecodedUnexpanded) {
  // Encodes each code unit low byte first, the layout utf16le_text reads.
  auto utf16 = [](std::u16string text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
      bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
  };
  // The explicit length keeps the two trailing NULs in the buffer, so their removal is tested.
  EXPECT_EQ(registry_string({platform::kRegSz, utf16(std::u16string(u"C:\\m.json\0\0", 11))}),
            "C:\\m.json");
  EXPECT_EQ(registry_string({platform::kRegExpandSz, utf16(u"%APPDATA%\\m.json")}),
            "%APPDATA%\\m.json");
  // A lone high surrogate becomes the replacement character.
  EXPECT_EQ(registry_string({platform::kRegSz, utf16(std::u16string(u"a") + char16_t(0xD800))}),
            "a\xEF\xBF\xBD");
  EXPECT_EQ(registry_string({platform::kRegMultiSz, utf16(std::u16string(u"a\0b\0\0", 5))}),
            "a\nb");
  // REG_BINARY falls to the default case and yields an error.
  EXPECT_FALSE(registry_string({platform::kRegBinary, {1, 2}}));
}

}  // namespace
}  // namespace zarn::host::diagnose
