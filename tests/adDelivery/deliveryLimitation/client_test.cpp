#include "adDelivery/deliveryLimitation/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "configuration/configuration.h"
#include "support/captured.h"

namespace c = adDelivery::deliveryLimitation::client;
namespace fs = std::filesystem;

namespace {

TEST(Client, NameConversions) {
  struct {
    const char *in, *code, *full;
  } browsers[] = {{"IE", "IE", "Internet Explorer"}, {"Opera", "OP", "Opera"},  {"Chrome", "GC", "Chrome"},
                  {"Safari", "SF", "Safari"},         {"Firefox", "FX", "Firefox"}, {"Yandex", "Yandex", "Yandex"},
                  {"chrome", "chrome", "chrome"}};
  for (const auto& b : browsers) {
    EXPECT_EQ(c::SetBrowserName(b.in), b.code);
    EXPECT_EQ(c::SetBrowserFullName(b.in), b.full);
  }
  struct {
    const char *in, *code, *full;
  } oses[] = {{"Linux", "linux", "Linux"},       {"MacOSX", "osx", "MacOSX"},
              {"Windows", "w7", "Windows"},      {"WindowsPhone", "WindowsPhone", "WindowsPhone"},
              {"ChromeOS", "ChromeOS", "Chrome OS"}};
  for (const auto& o : oses) {
    EXPECT_EQ(c::SetOsName(o.in), o.code);
    EXPECT_EQ(c::SetOsFullName(o.in), o.full);
  }
}

TEST(Client, IpAcceptsOnlyEqualityOperators) {
  EXPECT_TRUE(c::Ip("2001:DB8::1", "==", "2001:db8::1"));
  EXPECT_FALSE(c::Ip("203.0.113.7", "==", "203.0.113.70"));
  EXPECT_TRUE(c::Ip("203.0.113.7", "!=", "203.0.113.70"));
  EXPECT_FALSE(c::Ip("203.0.113.7", "=~", "203.0.113.7"));
  EXPECT_FALSE(c::Ip("203.0.113.7", "=", "203.0.113.7"));
}

TEST(Client, VersionsOrderAsDottedNumbers) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"90.0.0", "90", 0},   {"90.1.0", "90", 1},   {"89.9.9", "90", -1},  {"10.15.7", "10.15.10", -1},
      {"100.0.0", "99", 1},  {"0.0.0", "", 0},      {"90", "090.0", 0},    {"1.beta", "1.BETA", 0},
      {"1.beta", "1.alpha", 1}, {"1.0.0", "1.0.0.1", -1},
      {"123456789012345678901234567890", "123456789012345678901234567889", 1},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c::CompareVersions(k.a, k.b), k.want) << k.a << " vs " << k.b;
    EXPECT_EQ(c::CompareVersions(k.b, k.a), -k.want) << k.b << " vs " << k.a;
  }
}

TEST(Client, VersionTestOperators) {
  struct {
    const char *limitation, *op, *name, *version;
    bool want;
  } cases[] = {
      // Versions as dotted numbers for "==" and "!=" too: 90 is 90.0.0.
      {"Chrome|90", "==", "Chrome", "90.0.0", true},
      {"Chrome|90", "!=", "Chrome", "90.0.0", false},
      {"Chrome|90", "==", "Chrome", "90.1.0", false},
      {"Chrome|90", "!=", "Chrome", "90.1.0", true},
      {"firefox|90", "==", "Firefox", "90", true},  // names without regard to case
      {"Chrome|90", "!=", "Firefox", "90.0.0", true},
      {"Chrome|90", "lt", "Chrome", "89.0.4389", true},
      {"Chrome|90", "lt", "Chrome", "90.0.0", false},
      {"Chrome|90", "le", "Chrome", "90.0.0", true},
      {"Chrome|90", "gt", "Chrome", "90.1.0", true},
      {"Chrome|90", "gt", "Chrome", "90.0.0", false},
      {"Chrome|90", "ge", "Chrome", "90.0.0", true},
      {"Chrome|90", "ge", "Firefox", "99.0.0", false},
      {"Firefox|0", "nn", "Firefox", "3.0.0", true},
      {"Firefox|0", "nn", "Chrome", "3.0.0", false},
      {"Firefox|0", "!=", "Chrome", "0.0.0", true},
      {"Internet Explorer|11|junk", "==", "Internet Explorer", "11.0.0", true},
      {"Chrome|90", "=~", "Chrome", "90.0.0", false},
      {"Chrome|90", "eq", "Chrome", "90.0.0", false},
      {"Chrome|90", "=", "Chrome", "90.0.0", false},
      {"Chrome", "nn", "Chrome", "90.0.0", false},  // no "|": nothing to compare
      {"Chrome", "!=", "Firefox", "90.0.0", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c::BrowserVersion(k.limitation, k.op, k.name, k.version), k.want)
        << k.limitation << " " << k.op << " " << k.name << " " << k.version;
    EXPECT_EQ(c::OsVersion(k.limitation, k.op, k.name, k.version), k.want);
  }
}

TEST(Client, DomainAndUserAgentUseTheTextTest) {
  EXPECT_TRUE(c::Ua("chrome", "=~", "Mozilla/5.0 Chrome/90"));
  EXPECT_FALSE(c::Ua("chrome", "=x", "Mozilla/5.0 Chrome/90"));
  EXPECT_TRUE(c::Ua("Chrome/9\\d", "=x", "Mozilla/5.0 Chrome/90"));
  EXPECT_TRUE(c::Domain("", "==", ""));
  EXPECT_FALSE(c::Domain("x", "lt", ""));
}

// A base directory of its own with a few small segment files.
class Segments : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ssp-seg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "ssp-vireo/segments");
    write("1", "u1,u2\nu3,u4\n");
    write("2", "\"q\"\"x\",u5\r\n\"multi\nline\",u6\r\n");
    write("3", "u7,u8\nu9\n");           // unequal widths: no rows
    write("4", "u10,\"open\n");          // unclosed quote
    write("5", "\"\"\n");                // one empty field
    write(" 6", "u11\n");                // the id as written after a blank
    write("7", "u12\n\nu13\n");          // a blank line is no row
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "ssp-vireo/seg_8.csv") << "u14\n";  // outside the segments directory
    ::setenv("ZPPATH", base_.c_str(), 1);
    configuration::ResolveBaseDirectory();
  }
  void TearDown() override {
    fs::remove_all(base_);
    ::unsetenv("ZPPATH");
    configuration::ResolveBaseDirectory();
  }
  void write(const std::string& id, const std::string& text) {
    std::ofstream(base_ / "ssp-vireo/segments" / ("seg_" + id + ".csv"), std::ios::binary) << text;
  }
  fs::path base_;
};

TEST_F(Segments, MembershipByExactField) {
  struct {
    const char *limitation, *op, *dmp;
    bool want;
  } cases[] = {
      {"1", "=~", "u3", true},
      {"1", "=~", "U3", false},
      {"1", "!~", "u3", false},
      {"1", "!~", "u9", true},
      {"missing,1", "=~", "u4", true},  // a missing file is empty, the next is read
      {"2", "=~", "q\"x", true},
      {"2", "=~", "multi\nline", true},
      {"3", "=~", "u7", false},         // unequal widths count as empty
      {"4", "=~", "u10", false},
      {"1", "=~", "", false},
      {"5", "=~", "", true},            // only a file with an empty field holds the empty id
      {"1, 6", "=~", "u11", true},      // ids are not trimmed
      {"1,6", "=~", "u11", false},
      {"7", "=~", "", false},
      {"7", "=~", "u13", true},
      {"1", "==", "u3", false},
      {"1", "=", "u3", false},
      {"", "=~", "u1", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c::Segment(k.limitation, k.op, k.dmp), k.want) << k.limitation << " " << k.op << " " << k.dmp;
  }
}

TEST_F(Segments, IdsCannotLeaveTheSegmentsDirectory) {
  // With a directory "seg_" beside the files, this id would name a file outside the segments directory.
  fs::create_directories(base_ / "ssp-vireo/segments/seg_");
  ASSERT_TRUE(fs::exists(base_ / "ssp-vireo/segments/seg_/../../seg_8.csv"));
  const char* ids[] = {"/../../seg_8", "..", "a/b", "x..y", "/1"};
  for (const char* id : ids) {
    EXPECT_FALSE(c::Segment(id, "=~", "u14")) << id;
    EXPECT_TRUE(c::Segment(id, "!~", "u14")) << id;
  }
  EXPECT_TRUE(c::Segment(std::string("1\0x", 3), "!~", "u1"));  // a NUL would cut the name short
  EXPECT_TRUE(c::Segment("..,1", "=~", "u1"));                    // the other ids still count
}

TEST_F(Segments, WritesTheOutcome) {
  testsupport::CaptureStdout();
  c::Segment("1", "=~", "u1");
  c::Segment("1", "!~", "u1");
  c::Segment("1", "!~", "nobody");
  EXPECT_EQ(testsupport::CapturedStdout(), "true\ntrue\nfalse\n");
  // A two-character operator that the test does not accept still shows the outcome, then fails.
  testsupport::CaptureStdout();
  EXPECT_FALSE(c::Segment("1", "==", "u1"));
  EXPECT_FALSE(c::Segment("1", "!=", "nobody"));
  EXPECT_EQ(testsupport::CapturedStdout(), "true\nfalse\n");
  // Any other length fails before a file is read.
  testsupport::CaptureStdout();
  EXPECT_FALSE(c::Segment("1", "=", "u1"));
  EXPECT_FALSE(c::Segment("1", "=~ ", "u1"));
  EXPECT_EQ(testsupport::CapturedStdout(), "");
}

TEST_F(Segments, ReadCsvGivesRowsOrAnError) {
  const platform::Result<std::vector<platform::CsvRow>> rows =
      c::ReadCsv((base_ / "ssp-vireo/segments/seg_2.csv").string());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (platform::CsvRow{"q\"x", "u5"}));
  EXPECT_EQ((*rows)[1], (platform::CsvRow{"multi\nline", "u6"}));
  EXPECT_TRUE(c::ReadCsv((base_ / "ssp-vireo/segments/seg_3.csv").string()).Is(platform::Error::kInvalid));
  EXPECT_TRUE(c::ReadCsv((base_ / "nothing.csv").string()).Is(platform::Error::kNotFound));
}

TEST_F(Segments, FilesAreClosedOnEveryWayOut) {
  const auto openFiles = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // The thread's own loop, which calls outside a fiber run on, keeps its descriptors for the thread's life.
  c::Segment("1", "!~", "nobody");
  const size_t before = openFiles();
  for (int i = 0; i < 50; ++i) {
    c::Segment("1,2,3,4,5,missing", "!~", "nobody");
    c::ReadCsv((base_ / "ssp-vireo/segments/seg_4.csv").string());
  }
  EXPECT_EQ(openFiles(), before);
}

// The members of a file are kept between calls, and every call sees the file
// as it is now: rewritten in place, renamed over, made invalid, removed, new.
TEST_F(Segments, EveryCallSeesTheFileAsItIsNow) {
  const auto holds = [](const char* id) {
    testsupport::CaptureStdout();
    const bool member = c::Segment("9", "=~", id);
    testsupport::CapturedStdout();
    return member;
  };
  const fs::path live = base_ / "ssp-vireo/segments/seg_9.csv";
  EXPECT_FALSE(holds("u1"));  // no file yet
  write("9", "u1,u2\nu3,u4\n");
  EXPECT_TRUE(holds("u1"));
  EXPECT_TRUE(holds("u4"));
  write("9", "u5\n");  // in place, shorter
  EXPECT_FALSE(holds("u1"));
  EXPECT_TRUE(holds("u5"));
  // In place with the same size: told apart by the modification time, once the clock has moved on.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("9", "u6\n");
  EXPECT_FALSE(holds("u5"));
  EXPECT_TRUE(holds("u6"));
  std::ofstream(base_ / "staged.csv", std::ios::binary) << "u7\n";
  fs::rename(base_ / "staged.csv", live);
  EXPECT_FALSE(holds("u6"));
  EXPECT_TRUE(holds("u7"));
  write("9", "u7\nu8,u9\n");  // unequal widths
  EXPECT_FALSE(holds("u7"));
  EXPECT_FALSE(holds("u8"));
  write("9", "u7\n");
  EXPECT_TRUE(holds("u7"));
  fs::remove(live);
  EXPECT_FALSE(holds("u7"));
  write("9", "u7\n");
  EXPECT_TRUE(holds("u7"));
  // No longer readable (root reads every file, so a directory stands in), then a file again.
  fs::remove(live);
  fs::create_directory(live);
  EXPECT_FALSE(holds("u7"));
  fs::remove(live);
  write("9", "u7\n");
  EXPECT_TRUE(holds("u7"));
}

TEST_F(Segments, ManyMembers) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "id" + std::to_string(i) + (i % 2 ? "\n" : ",");
  text += "id0,\"\"\n";  // a member twice, and the empty id
  write("9", text);
  std::vector<std::string> wrong;
  testsupport::CaptureStdout();
  for (int i = 0; i < 200000; i += 997) {
    if (!c::Segment("9", "=~", "id" + std::to_string(i))) wrong.push_back("id" + std::to_string(i));
  }
  for (const char* absent : {"id200000", "id", "id1 ", "ID1", "d1"}) {
    if (c::Segment("9", "=~", absent)) wrong.push_back(absent);
  }
  if (!c::Segment("9", "=~", "")) wrong.push_back("the empty id");
  testsupport::CapturedStdout();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

// A file too large to hold counts as one that cannot be read (a sparse file
// stands in, so nothing is written); once small enough it is read again.
TEST_F(Segments, AFileTooLargeToHoldHasNoMembers) {
  const fs::path live = base_ / "ssp-vireo/segments/seg_9.csv";
  write("9", "u1\n");
  fs::resize_file(live, (uintmax_t{512} << 20) + 1);
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  const bool tooLarge = c::Segment("9", "=~", "u1");
  const std::string said = testsupport::CapturedStderr();
  fs::resize_file(live, 3);
  const bool small = c::Segment("9", "=~", "u1");
  testsupport::CapturedStdout();
  EXPECT_FALSE(tooLarge);
  EXPECT_NE(said.find("seg_9.csv holds 536870913 bytes, more than the 536870912 read"), std::string::npos) << said;
  EXPECT_TRUE(small);
}

// A call that waits on another call's reading waits a second at most, and
// then counts the file as one that cannot be read, for itself only: the
// reading goes on, and once done serves the next call with no reading of its
// own. A FIFO stands for a file whose read is held up: its reader takes what
// was written, then waits for more until the writer closes.
TEST_F(Segments, AWaitOnAReadingHeldUpEndsAfterASecondAndTheReadingServesTheNextCall) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const fs::path live = base_ / "ssp-vireo/segments/seg_9.csv";
  ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
  // Opened to read and write, a FIFO takes bytes before anyone reads it.
  const int writer = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "u1\n", 3), 3);
  testsupport::CaptureStdout();
  std::atomic<bool> readerDone{false};
  bool readerHeld = false;
  std::thread reader([&] {
    readerHeld = c::Segment("9", "=~", "u1");
    readerDone = true;
  });
  // The reading is under way once it has taken the bytes.
  int unread = 3;
  for (int i = 0; i < 500 && unread > 0 && ::ioctl(writer, FIONREAD, &unread) == 0; ++i) {
    if (unread > 0) std::this_thread::sleep_for(10ms);
  }
  Clock::duration waited{};
  auto waiter = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const bool held = c::Segment("9", "=~", "u1");
    waited = Clock::now() - start;
    return held;
  });
  // Unbounded, the wait would last until the writer closes.
  const bool waiterInTime = waiter.wait_for(5s) == std::future_status::ready;
  const bool readingWentOn = !readerDone;
  ::close(writer);
  const bool waiterHeld = waiter.get();
  reader.join();
  // A reading of the next call's own would wait on the FIFO for a writer.
  auto next = std::async(std::launch::async, [] { return c::Segment("9", "=~", "u1"); });
  const bool nextInTime = next.wait_for(5s) == std::future_status::ready;
  if (!nextInTime) ::close(::open(live.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const bool nextHeld = next.get();
  testsupport::CapturedStdout();
  EXPECT_EQ(unread, 0) << "the reading did not begin";
  ASSERT_TRUE(waiterInTime) << "the wait lasted as long as the reading";
  EXPECT_FALSE(waiterHeld);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 2500ms);  // the bound, and a margin for a loaded machine
  EXPECT_TRUE(readingWentOn);
  EXPECT_TRUE(readerHeld);
  EXPECT_TRUE(nextInTime) << "the next call read the file again";
  EXPECT_TRUE(nextHeld);
}

// Callers on many threads while the file is renamed over again and again:
// each sees one whole state of it, never a part or a mix.
TEST_F(Segments, ConcurrentCallsWhileTheFileIsReplaced) {
  std::string a = "shared\n", b = "shared\n";
  for (int i = 0; i < 20000; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  write("9", a);
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  testsupport::CaptureStdout();
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        if (!c::Segment("9", "=~", "shared")) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::ofstream(base_ / "staged.csv", std::ios::binary) << (i % 2 ? a : b);
    fs::rename(base_ / "staged.csv", base_ / "ssp-vireo/segments/seg_9.csv");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_TRUE(c::Segment("9", "=~", "a19999"));  // the last state written
  EXPECT_FALSE(c::Segment("9", "=~", "b0"));
  testsupport::CapturedStdout();
  EXPECT_EQ(bad, 0);
}

}  // namespace
