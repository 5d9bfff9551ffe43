#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// text with the "YYYY/MM/DD HH:MM:SS " that opens each line removed; a line
// that does not open with one is marked with "?".
std::string withoutTimestamps(const std::string& text) {
  static constexpr std::string_view kForm = "0000/00/00 00:00:00 ";
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    bool ok = line.size() >= kForm.size();
    for (size_t i = 0; ok && i < kForm.size(); ++i) {
      ok = kForm[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kForm[i];
    }
    out += ok ? line.substr(kForm.size()) : "?" + line;
    out += '\n';
  }
  return out;
}

TEST(FileLogger, LinesCarryDateTimeAndSourceLine) {
  char dir[] = "/tmp/ssplogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sspvireo.log";
  logger::FileLogger log;
  log.Println("src/x/y.cpp", 3, "dropped before open");
  ASSERT_FALSE(log.Open(path));
  log.Println("src/redisClient/redisClient.cpp", 42, "Unable to connect to redis dial tcp");
  log.Println("a.cpp", 7, "second");
  const std::string text = readFile(path);
  EXPECT_EQ(withoutTimestamps(text), "redisClient.cpp:42: Unable to connect to redis dial tcp\na.cpp:7: second\n")
      << text;
  EXPECT_EQ(text.back(), '\n');
  // Appends to an existing file.
  logger::FileLogger again;
  ASSERT_FALSE(again.Open(path));
  again.Println("b.cpp", 1, "third");
  EXPECT_NE(readFile(path).find("b.cpp:1: third\n"), std::string::npos);
  EXPECT_TRUE(log.Open(std::string(dir) + "/missing/sspvireo.log"));
}

TEST(StandardStreams, ConcurrentLinesStayWhole) {
  char name[] = "/tmp/sspoutXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string line(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i) logger::Out(line);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(name);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_EQ(line.size(), 2000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 800);
  unlink(name);
}

}  // namespace
