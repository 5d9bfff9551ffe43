// The program's log streams and descriptors as an operator runs it: standard
// output or standard error into a pipe that nobody reads holds up no answer,
// and what could not wait or be written is counted once the stream takes
// lines again; the soft limit of open files it was started with is raised to
// the hard limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The soft and hard limits of open files of the running process pid.
bool openFileLimits(pid_t pid, std::string& soft, std::string& hard) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    return static_cast<bool>(fields >> soft >> hard);
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The count in the last "... N lines dropped" of text, and where that line
// ends; 0 and npos when there is none.
struct Note {
  long count = 0;
  size_t end = std::string::npos;
};
Note lastNote(const std::string& text) {
  const size_t at = text.rfind("... ");
  const size_t end = at == std::string::npos ? at : text.find(" lines dropped\n", at);
  if (end == std::string::npos) return {};
  return Note{std::strtol(text.c_str() + at + 4, nullptr, 10), end + std::string(" lines dropped\n").size()};
}

// Reads fd until it ends, on a thread of its own; what came so far at any time.
class Drainer {
 public:
  explicit Drainer(int fd) : thread_([this, fd] {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }) {}
  ~Drainer() { thread_.join(); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

// Standard output into a pipe nobody reads (a log collector that stalls)
// while 16 clients ask for ads: each is answered at once, with its banner,
// its trace lines past what may wait for the stream dropped. Once the pipe
// is read, the lines flow again, after the count of those dropped.
TEST(Streams, StandardOutputThatNobodyReadsHoldsUpNoAnswer) {
  testsupport::TestDatabase db("so_");
  ASSERT_EQ(db.Error(), "");
  testsupport::TestRedis redis;
  ASSERT_EQ(redis.Error(), "");
  ASSERT_EQ(db.InsertZone(21, "0", R"(a:1:{s:8:"app_type";i:3;})", {{"passbacktag", "pb21"}}), "");
  ASSERT_EQ(db.Insert("clients", {{"clientid", "2"}}), "");
  ASSERT_EQ(db.Insert("campaigns", {{"campaignid", "20"}, {"clientid", "2"}, {"priority", "5"}}), "");
  // A banner of 16 KB, which the trace shows: a few hundred answers trace
  // more than may wait for the stream.
  ASSERT_EQ(db.Insert("banners", {{"bannerid", "201"},
                                  {"campaignid", "20"},
                                  {"storagetype", "txt"},
                                  {"bannertext", "hello" + std::string(16000, 'x')}}),
            "");
  ASSERT_EQ(db.Insert("ad_zone_assoc", {{"zone_id", "21"}, {"ad_id", "201"}}), "");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[0], F_SETPIPE_SZ, 4096);
  const std::string out = std::to_string(fds[1]);
  testsupport::ServerOptions options;
  options.command = {"bash", "-c", "exec \"$0\" \"$@\" >&" + out + " " + out + ">&-"};
  testsupport::ServerProcess server(testsupport::StoreSettings(db, redis), options);
  const bool started = server.Start();
  close(fds[1]);
  ASSERT_TRUE(started) << server.Stderr();

  // The draw misses about once in 8,000 tries: a passback is asked again.
  const auto banner = [&](std::chrono::milliseconds& slowest) {
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const testsupport::HttpResult r = testsupport::HttpGet(server.Port(), "/ajs?zoneid=21", {}, 5000);
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      if (r.status == 200 && r.body.find("hello") != std::string::npos) return true;
    }
    return false;
  };
  // One first, which opens the database's and the cache's connections.
  std::chrono::milliseconds ignored{0};
  ASSERT_TRUE(banner(ignored));
  constexpr int kClients = 16, kEach = 25;
  std::atomic<int> shown{0};
  std::vector<std::chrono::milliseconds> slowest(kClients, std::chrono::milliseconds(0));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) shown += banner(slowest[c]) ? 1 : 0;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(shown.load(), kClients * kEach);
  for (const auto& each : slowest) EXPECT_LT(each, std::chrono::seconds(1));
  int waiting = 0;
  EXPECT_EQ(ioctl(fds[0], FIONREAD, &waiting), 0);
  EXPECT_GE(waiting, 2048) << "the pipe was not filled";

  // Read: what waited comes out, then the count, then the lines of the
  // requests that follow.
  std::string text;
  {
    Drainer reader(fds[0]);
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(banner(ignored));
      text = reader.Text();
      const Note note = lastNote(text);
      if (note.count > 0 && text.find("Getting zone details", note.end) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.Stop();
  }
  close(fds[0]);
  const Note note = lastNote(text);
  EXPECT_GT(note.count, 0) << text.substr(0, 2000);
  EXPECT_NE(text.find("Getting zone details", note.end), std::string::npos) << "no lines after the count";
  EXPECT_LT(text.find("Getting zone details"), text.find(" lines dropped")) << "none of the lines that waited came out";
}

// Every query writes "DB Ex" on standard error from its request's loop. With
// standard error into a pipe nobody reads (its buffer a page), thousands of
// queries fill the pipe many times over; the queries' requests are still
// answered, and so are "/" over both servers, each within a second.
TEST(Streams, StandardErrorThatNobodyReadsHoldsUpNoAnswer) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[0], F_SETPIPE_SZ, 4096);
  testsupport::ServerOptions options;
  options.stderrFd = fds[1];
  testsupport::ServerProcess server({}, options);
  ASSERT_TRUE(server.Start());
  close(fds[1]);
  constexpr int kThreads = 8, kEach = 400;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (testsupport::HttpGet(server.Port(), "/ajs?zoneid=5", {}, 5000).status == 200) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  int waiting = 0;
  EXPECT_EQ(ioctl(fds[0], FIONREAD, &waiting), 0);
  // Full: a page of the kernel's holds somewhat less than its size of lines.
  EXPECT_GE(waiting, 2048) << "the pipe was not filled";

  auto start = Clock::now();
  EXPECT_EQ(testsupport::HttpGet(server.Port(), "/", {}, 5000).status, 200);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  start = Clock::now();
  EXPECT_EQ(testsupport::HttpsRequest(testsupport::kTlsPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                      testsupport::TlsVersion::v1_3, 5000)
                .status,
            200);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  server.Stop();
  close(fds[0]);
}

// Standard error into a file on a filesystem that fills (a small tmpfs of a
// mount namespace of the program's own): the lines that could not be written
// are counted, and once there is room again the count comes, on a line of
// its own, ahead of the lines that follow.
TEST(Streams, StandardErrorOnAFullDiskCountsTheLinesLost) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  testsupport::ServerOptions options;
  options.command = {"unshare", "--mount", "--", "bash", "-c",
                     "mount -t tmpfs -o size=64k tmpfs full && exec \"$0\" \"$@\" 2>full/stderr.txt"};
  testsupport::ServerProcess server({}, options);
  ASSERT_EQ(mkdir((server.Dir() + "/full").c_str(), 0755), 0);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // The program's view of its directory, through its own mounts.
  const std::string full = "/proc/" + std::to_string(server.Pid()) + "/root" + server.Dir() + "/full";
  const std::string errPath = full + "/stderr.txt";
  for (int i = 0; i < 100 && readFile(errPath).find("Server started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(readFile(errPath).find("Server started"), std::string::npos) << readFile(errPath);

  const std::string filler = full + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  // Each writes lines on standard error: the database's, which is not set up.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(testsupport::HttpGet(server.Port(), "/ajs?zoneid=5", {}, 5000).status, 200);
  const std::string whileFull = readFile(errPath);
  EXPECT_EQ(lastNote(whileFull).count, 0) << "a count written while nothing could be";

  ASSERT_EQ(unlink(filler.c_str()), 0);
  std::string text;
  for (int i = 0; i < 100 && lastNote(text).count == 0; ++i) {
    EXPECT_EQ(testsupport::HttpGet(server.Port(), "/ajs?zoneid=5", {}, 5000).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = readFile(errPath);
  }
  server.Stop();
  const Note note = lastNote(text);
  EXPECT_GT(note.count, 0) << text.substr(0, 2000);
  // The count opens a line of its own, even after a line the full disk cut.
  const size_t lineStart = text.rfind('\n', text.rfind("... ")) + 1;
  EXPECT_EQ(text.find(' ', lineStart), lineStart + std::string("YYYY/MM/DD").size()) << text.substr(lineStart, 80);
  EXPECT_EQ(text.substr(lineStart + std::string("YYYY/MM/DD HH:MM:SS ").size(), 4), "... ");
}

// Started with a soft limit of open files below the hard one (a shell's or a
// service manager's 1,024), the program runs with the hard limit.
TEST(Streams, TheSoftLimitOfOpenFilesIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 256u) << "no room below the hard limit";
  testsupport::ServerOptions options;
  options.openFiles = 256;
  testsupport::ServerProcess server({}, options);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  std::string soft, hard;
  ASSERT_TRUE(openFileLimits(server.Pid(), soft, hard));
  EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
}

}  // namespace
