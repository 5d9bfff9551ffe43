// The bidder's host name through a nameserver that never answers: the
// server runs in a network and mount namespace of its own (unshare, as root),
// whose /etc/resolv.conf names a UDP socket that this test opens there and
// that reads and drops every query. The database is reached through its unix
// socket; the cache, which nothing in the namespace serves, is skipped as a
// miss. The test's own sockets join the namespace thread by thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/server.h"
#include "support/tools.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string nsOf(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec).string();
}

// The number of threads of the process.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Runs fn on a thread of its own that has joined the network namespace of pid.
std::thread inNamespaceOf(pid_t pid, std::function<void()> fn) {
  return std::thread([pid, fn = std::move(fn)] {
    const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    if (joined) fn();
  });
}

// A nameserver on 127.0.0.1:53 of the namespace that reads every query and answers none.
class DroppingNameserver {
 public:
  explicit DroppingNameserver(pid_t pid) {
    thread_ = inNamespaceOf(pid, [this] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(53);
      timeval tick{0, 50000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      bound_ = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      tried_ = true;
      char buf[2048];
      while (bound_ && !stop_) {
        if (::recv(fd, buf, sizeof buf, 0) > 0) ++queries_;
      }
      ::close(fd);
    });
    // A thread that could not join the namespace ends without trying.
    const auto started = Clock::now();
    while (!tried_ && Clock::now() - started < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~DroppingNameserver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Bound() const { return bound_; }
  int Queries() const { return queries_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> bound_{false};
  std::atomic<bool> tried_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(NameResolution, ANameserverThatNeverAnswersCostsOnlyTheRequestsThatWaitOnIt) {
  SSP_NEED(::geteuid() == 0, "root");
  SSP_NEED_TOOL("unshare");
  SSP_NEED(!testsupport::CommandOutput("command -v ip").empty(), "ip");
  testsupport::TestDatabase db("nr_");
  ASSERT_EQ(db.Error(), "");
  const auto socket = db.Query("SELECT @@socket");
  ASSERT_EQ(socket.size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(socket[0][0])) << socket[0][0];
  ASSERT_EQ(db.InsertZone(5, "1", R"(a:1:{s:8:"app_type";i:3;})",
                          {{"inventory_type", "2"}, {"passbacktag", "passback"}, {"width", "300"}, {"height", "250"}}),
            "");
  // The bidder's deadline, the admin response time: 500 ms.
  ASSERT_EQ(db.Exec("INSERT INTO @PREFIX@exchange_zone_assoc (zoneid, req_tmax) VALUES (5, 300); INSERT INTO "
                    "@PREFIX@kp_admin_configuration (ssp_second_buffer, rtb_response_time) VALUES (0.1, 500)"),
            "");

  auto settings = db.Settings();
  settings["database_protocol"] = "unix";
  settings["database_host"] = socket[0][0];
  settings["ssp_mainpath"] = "http://bidder.test:9/bid";
  testsupport::ServerOptions options;
  // The program starts in its working directory, which holds the namespace's resolv.conf.
  options.command = {"unshare", "--mount", "--net", "--", "sh", "-c",
                     "ip link set lo up && mount --bind resolv.conf /etc/resolv.conf && exec \"$@\"", "sh"};
  testsupport::ServerProcess server(settings, options);
  std::ofstream(server.Dir() + "/resolv.conf") << "nameserver 127.0.0.1\n";
  server.Launch();
  const pid_t pid = server.Pid();
  const std::string outer = nsOf("self");
  const auto launched = Clock::now();
  while (nsOf(std::to_string(pid)) == outer && Clock::now() - launched < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(nsOf(std::to_string(pid)), outer) << server.Stderr();

  // What one request answers, and how long it took, from inside the namespace.
  struct Answer {
    testsupport::HttpResult result;
    Clock::duration took{};
  };
  const auto get = [&](const std::string& target, Answer& out) {
    return inNamespaceOf(pid, [&server, target, &out] {
      const auto start = Clock::now();
      out.result = testsupport::HttpGet(server.Port(), target);
      out.took = Clock::now() - start;
    });
  };
  bool listening = false;
  inNamespaceOf(pid, [&] {
    for (int i = 0; i < 750 && !listening && server.WaitExit(0) < 0; ++i) {
      listening = testsupport::Listening(server.Port());
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).join();
  ASSERT_TRUE(listening) << server.Stderr();

  DroppingNameserver nameserver(pid);
  ASSERT_TRUE(nameserver.Bound());
  // One request first, so that the pools a first request starts are there before the threads are counted.
  Answer first;
  get("/iframe?zoneid=5", first).join();
  EXPECT_EQ(first.result.body, "passback") << first.result.error;
  const int threadsBefore = threadsOf(pid);

  constexpr int kWaiting = 24;
  std::vector<Answer> external(kWaiting);
  std::vector<std::thread> clients;
  for (Answer& a : external) clients.push_back(get("/iframe?zoneid=5", a));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const int threadsWaiting = threadsOf(pid);
  Answer home;
  get("/", home).join();
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(home.result.status, 200) << home.result.error;
  EXPECT_LT(home.took, std::chrono::seconds(1)) << "\"/\" waited on the look-ups";
  for (const Answer& a : external) {
    EXPECT_EQ(a.result.body, "passback") << a.result.error;
    // The 500 ms deadline, and a margin for a loaded machine.
    EXPECT_LT(a.took, std::chrono::milliseconds(2500));
  }
  EXPECT_GT(nameserver.Queries(), 0) << "the bidder's name was looked up";
  // No thread per waiting request.
  EXPECT_LT(threadsWaiting - threadsBefore, kWaiting / 4) << threadsBefore << " then " << threadsWaiting;
}

}  // namespace
