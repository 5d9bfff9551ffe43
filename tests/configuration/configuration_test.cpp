#include "configuration/configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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
  setenv("table_", "bare", 1);
  unsetenv("table_prefix");
  EXPECT_EQ(GetConfig("port", "app"), ":9999");
  EXPECT_EQ(GetConfig("prefix", "table"), "");
  EXPECT_EQ(GetConfig("", "table"), "bare");
  setenv("database_host", "db.local", 1);
  auto db = configuration::GetDatabaseConfig();
  EXPECT_EQ(db.size(), 14u);
  EXPECT_EQ(db["host"], "db.local");
  EXPECT_EQ(db.count("mysql4_compatibility"), 1u);
}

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
}

TEST(Settings, BaseDirectoryFromZppathElseHome) {
  setenv("ZPPATH", "/srv/zp", 1);
  configuration::ResolveBaseDirectory();
  EXPECT_EQ(configuration::BaseDirectory(), "/srv/zp");
  setenv("ZPPATH", "", 1);
  setenv("HOME", "/home/u", 1);
  configuration::ResolveBaseDirectory();
  EXPECT_EQ(configuration::BaseDirectory(), "/home/u/zp");
  setenv("HOME", "", 1);
  configuration::ResolveBaseDirectory();
  EXPECT_EQ(configuration::BaseDirectory(), "");
}

}  // namespace
