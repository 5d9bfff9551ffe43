/*
 * Checks how settings reach the program: LoadSettingsFile puts a file into the environment,
 * GetConfig and GetDatabaseConfig read from there, and ResolveBaseDirectory works out the path
 * that BaseDirectory returns. The tests change variables of the process itself and leave them
 * changed, so each one first sets or unsets the names it depends on. The last test compares the
 * settings named in the source tree with the example file.
 */
#include "configuration/configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/dotenv.h"

namespace {

using configuration::GetConfig;

std::string writeTemp(const std::string& text) {
  char name[] = "/tmp/sspenvXXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  std::ofstream(name) << text;
  return name;
}

TEST(Settings, GetConfigReadsSectionUnderscoreKey) {
  setenv("app_port", ":9999", 1);
  // A variable with nothing after the underscore: an empty key reads it, while the unset
  // table_prefix must give an empty text and not this value.
  setenv("table_", "bare", 1);
  unsetenv("table_prefix");
  EXPECT_EQ(GetConfig("port", "app"), ":9999");
  EXPECT_EQ(GetConfig("prefix", "table"), "");
  EXPECT_EQ(GetConfig("", "table"), "bare");
  setenv("database_host", "db.local", 1);
  auto db = configuration::GetDatabaseConfig();
  // Checked before the host is looked up, because indexing a map adds a missing key and would
  // change the size.
  EXPECT_EQ(db.size(), 14u);
  EXPECT_EQ(db["host"], "db.local");
  EXPECT_EQ(db.count("mysql4_compatibility"), 1u);
}

// Precedence goes by the environment as it was before the load: a preset name keeps its value, yet
// of two lines for a fresh name the last one wins, so second replaces first.
TEST(Settings, FileLoadsWithoutOverridingTheEnvironment) {
  setenv("ssptest_preset", "from-env", 1);
  unsetenv("ssptest_fresh");
  unsetenv("ssptest_twice");
  const std::string path =
      writeTemp("ssptest_preset=from-file\nssptest_fresh=yes\nssptest_twice=first\nssptest_twice=second\n");
  ASSERT_FALSE(configuration::LoadSettingsFile(path));
  EXPECT_STREQ(getenv("ssptest_preset"), "from-env");
  EXPECT_STREQ(getenv("ssptest_fresh"), "yes");
  EXPECT_STREQ(getenv("ssptest_twice"), "second");
  EXPECT_TRUE(configuration::LoadSettingsFile(writeTemp("ssptest_bad\n")));
  EXPECT_TRUE(configuration::LoadSettingsFile("/nonexistent/configuration.env"));
  // A directory opens but cannot be read: that is an unreadable file, not an empty one.
  EXPECT_TRUE(configuration::LoadSettingsFile("/tmp"));
}

TEST(Settings, FailureSaysWhichFileAndWhy) {
  const std::string bad = writeTemp("ssptest_ok=1\n\nssptest_no_separator\n");
  char dir[] = "/tmp/sspcwdXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path before = std::filesystem::current_path();
  // A bare file name is reported together with the working directory, so the test moves to a
  // directory whose name it knows.
  std::filesystem::current_path(dir);
  struct Case {
    std::string path;
    platform::Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"configuration.env", platform::Error::kNotFound, "no file configuration.env in " + std::string(dir)},
      {"/nonexistent/configuration.env", platform::Error::kNotFound, "no file configuration.env in /nonexistent"},
      {bad, platform::Error::kInvalid, bad + ", line 3: no \"=\" or \":\""},
      {"/tmp", platform::Error::kOther, "read /tmp: Is a directory"},
  };
  for (const Case& c : cases) {
    const platform::Error err = configuration::LoadSettingsFile(c.path);
    EXPECT_TRUE(err.Is(c.kind)) << c.path << ": " << err.Text();
    EXPECT_EQ(err.Text(), c.text);
  }
  std::filesystem::current_path(before);
  std::filesystem::remove(dir);
}

TEST(Settings, BaseDirectoryFromZppathElseHome) {
  setenv("ZPPATH", "/srv/zp", 1);
  configuration::ResolveBaseDirectory();
  EXPECT_EQ(configuration::BaseDirectory(), "/srv/zp");
  // An empty ZPPATH counts as unset and falls back to HOME plus /zp. With HOME empty too the
  // result is empty, not /zp.
  setenv("ZPPATH", "", 1);
  setenv("HOME", "/home/u", 1);
  configuration::ResolveBaseDirectory();
  EXPECT_EQ(configuration::BaseDirectory(), "/home/u/zp");
  setenv("HOME", "", 1);
  configuration::ResolveBaseDirectory();
  EXPECT_EQ(configuration::BaseDirectory(), "");
}

// The settings named in code: GetConfig("key", "section") read as section_key.
std::set<std::string> settingsReadBySource() {
  std::set<std::string> names;
  const std::string call = "GetConfig(\"";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(SSP_SOURCE_DIR "/src")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For GetConfig("port", "app") the first pair of quotes gives port and the next pair app,
    // which makes app_port. Both arguments have to be literals, since the section is whatever the
    // next pair of quotes holds.
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      const size_t keyStart = at + call.size();
      const size_t keyEnd = text.find('"', keyStart);
      const size_t sectionStart = text.find('"', keyEnd + 1) + 1;
      const size_t sectionEnd = text.find('"', sectionStart);
      names.insert(text.substr(sectionStart, sectionEnd - sectionStart) + "_" + text.substr(keyStart, keyEnd - keyStart));
    }
  }
  return names;
}

TEST(Settings, ExampleFileListsEverySettingTheServerReads) {
  std::ifstream in(SSP_SOURCE_DIR "/configuration.env.example");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::string, std::string>> pairs;
  ASSERT_FALSE(platform::ParseDotenv(text, pairs)) << "the example must load as it is";
  std::set<std::string> listed;
  for (const auto& [name, value] : pairs) listed.insert(name);

  std::set<std::string> read = settingsReadBySource();
  // Without this floor a scan that matched nothing would let the loop below pass with few names
  // checked.
  EXPECT_GT(read.size(), 10u) << "the source scan found too little to be trusted";
  for (const auto& [name, value] : configuration::GetDatabaseConfig()) read.insert("database_" + name);
  // Added by hand, as a name without a section cannot come out of the scan for GetConfig calls.
  read.insert("ZPPATH");
  for (const std::string& name : read) EXPECT_EQ(listed.count(name), 1u) << name << " is read but not listed";
}

}  // namespace
