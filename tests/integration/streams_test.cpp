// The program's log streams and descriptors as an operator runs it: standard
// error into a pipe that nobody reads holds up no answer, and the soft limit
// of open files it was started with is raised to the hard limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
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
