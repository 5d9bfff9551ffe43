// Host names through a nameserver that never answers: the server runs in a
// network and mount namespace of its own (unshare, as root), whose
// /etc/resolv.conf names a UDP socket that this test opens there and that
// reads and drops every query. With the bidder's host a name, the database is
// reached through its unix socket and the cache, which nothing in the
// namespace serves, is skipped as a miss; with the database's and the
// cache's hosts names, neither is reached at all. The test's own sockets join
// the namespace thread by thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/server.h"
#include "support/tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// What is missing to run the server in a namespace of its own; empty when nothing is.
std::string namespaceToolMissing() {
  if (::geteuid() != 0) return "root";
  if (!testsupport::HaveCommand("unshare")) return "unshare";
  if (testsupport::CommandOutput("command -v ip").empty()) return "ip";
  return "";
}

// Options that run the program in network and mount namespaces of its own,
// with its loopback up and its working directory's resolv.conf (which the
// program starts in) as /etc/resolv.conf.
testsupport::ServerOptions inOwnNamespace() {
  testsupport::ServerOptions options;
  options.command = {"unshare", "--mount", "--net", "--", "sh", "-c",
                     "ip link set lo up && mount --bind resolv.conf /etc/resolv.conf && exec \"$@\"", "sh"};
  return options;
}

// Launches server, made with inOwnNamespace(), with a resolv.conf that names
// a nameserver on the namespace's loopback, and waits until it listens
// there: empty, or what went wrong.
std::string launchInOwnNamespace(testsupport::ServerProcess& server) {
  std::ofstream(server.Dir() + "/resolv.conf") << "nameserver 127.0.0.1\n";
  server.Launch();
  const std::string pid = std::to_string(server.Pid());
  const std::string outer = nsOf("self");
  const auto launched = Clock::now();
  while (nsOf(pid) == outer && Clock::now() - launched < 10s) std::this_thread::sleep_for(10ms);
  if (nsOf(pid) == outer) return "the program did not enter a namespace of its own";
  bool listening = false;
  inNamespaceOf(server.Pid(), [&] {
    for (int i = 0; i < 750 && !listening && server.WaitExit(0) < 0; ++i) {
      listening = testsupport::Listening(server.Port());
      if (!listening) std::this_thread::sleep_for(20ms);
    }
  }).join();
  return listening ? "" : "the program did not listen in its namespace";
}

// What one request answered, and how long it took.
struct Answer {
  testsupport::HttpResult result;
  Clock::duration took{};
};

// One request to the server from inside its namespace, on a thread of its own.
std::thread getInNamespaceOf(const testsupport::ServerProcess& server, const std::string& target, Answer& out) {
  return inNamespaceOf(server.Pid(), [port = server.Port(), target, &out] {
    const auto start = Clock::now();
    out.result = testsupport::HttpGet(port, target);
    out.took = Clock::now() - start;
  });
}

// The name a DNS query asks for ("db.invalid"), from its question's labels.
std::string queriedName(const char* packet, size_t size) {
  std::string name;
  for (size_t at = 12; at < size && packet[at] != 0;) {
    const size_t length = static_cast<unsigned char>(packet[at]);
    if (length > 63 || at + 1 + length > size) return "";
    if (!name.empty()) name += '.';
    name.append(packet + at + 1, length);
    at += 1 + length;
  }
  return name;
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
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        ++queries_;
        std::lock_guard<std::mutex> lock(mu_);
        names_.insert(queriedName(buf, static_cast<size_t>(n)));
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
  // Whether a query asked for name.
  bool Asked(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return names_.count(name) > 0;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> bound_{false};
  std::atomic<bool> tried_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;
  std::set<std::string> names_;  // guarded by mu_
  std::thread thread_;
};

TEST(NameResolution, ANameserverThatNeverAnswersCostsOnlyTheRequestsThatWaitOnIt) {
  const std::string missing = namespaceToolMissing();
  SSP_NEED(missing.empty(), missing);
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
  testsupport::ServerProcess server(settings, inOwnNamespace());
  ASSERT_EQ(launchInOwnNamespace(server), "") << server.Stderr();
  const pid_t pid = server.Pid();
  const auto get = [&](const std::string& target, Answer& out) { return getInNamespaceOf(server, target, out); };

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

// The database's and the cache's hosts as names the nameserver never
// answers for: each request waits for the look-ups within the cache's and
// the database's own deadlines, then answers as for a database that cannot be
// read (a zone that cannot be read gives the empty script), and the server
// goes on serving. The requests come in rounds further apart than the
// cache's second of skipping, so that both names are looked up again while
// requests wait on them.
TEST(NameResolution, DatabaseAndCacheHostsWhoseNameserverNeverAnswersCostEachRequestItsDeadlines) {
  const std::string missing = namespaceToolMissing();
  SSP_NEED(missing.empty(), missing);
  constexpr auto kDatabaseTimeout = 400ms;
  constexpr auto kCacheTimeout = 300ms;
  testsupport::ServerProcess server({{"database_type", "mysql"},
                                     {"database_protocol", "tcp"},
                                     {"database_host", "db.invalid"},
                                     {"database_port", "3306"},
                                     {"database_timeout", std::to_string(kDatabaseTimeout.count())},
                                     {"redis_host", "cache.invalid"},
                                     {"redis_timeout", std::to_string(kCacheTimeout.count())}},
                                    inOwnNamespace());
  ASSERT_EQ(launchInOwnNamespace(server), "") << server.Stderr();
  DroppingNameserver nameserver(server.Pid());
  ASSERT_TRUE(nameserver.Bound());

  constexpr int kRounds = 3;
  constexpr int kAtOnce = 8;
  std::vector<Answer> answers(kRounds * kAtOnce);
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(1200ms);
    std::vector<std::thread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.push_back(getInNamespaceOf(server, "/ajs?zoneid=5", answers[round * kAtOnce + i]));
    }
    for (std::thread& t : clients) t.join();
  }
  Answer home;
  getInNamespaceOf(server, "/", home).join();

  const std::string rejected = "var qz_name = '';\n \ndocument.write(qz_name);\n";
  Clock::duration longest{};
  for (const Answer& a : answers) {
    longest = std::max(longest, a.took);
    EXPECT_EQ(a.result.status, 200) << a.result.error;
    EXPECT_EQ(a.result.body, rejected);
    // Both deadlines, and a margin for a loaded machine.
    EXPECT_LT(a.took, kDatabaseTimeout + kCacheTimeout + 2000ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count() << " ms";
  }
  // Some requests waited on a look-up to its end (the others found the cache skipped and the database pausing).
  EXPECT_GE(longest, kCacheTimeout);
  EXPECT_EQ(home.result.status, 200) << home.result.error;
  EXPECT_TRUE(nameserver.Asked("db.invalid")) << "the database's host was looked up";
  EXPECT_TRUE(nameserver.Asked("cache.invalid")) << "the cache's host was looked up";
  EXPECT_LT(server.WaitExit(0), 0) << server.Stderr();
}

}  // namespace
