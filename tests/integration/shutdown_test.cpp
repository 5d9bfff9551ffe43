// Stopping the server: on SIGTERM or SIGINT it refuses new connections at
// once, answers every request in flight in full, closes the connections that
// sent nothing, and exits with status 0 within its bound; a second signal
// ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/served_suite.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::HttpResult;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
const std::string kAdAnswer = "<div><b>ad</b><img width=0 height=0 src='http://bill.example/b?p=1'></div>";
const std::string kReply = R"({"ads":{"1":{"id":"r1","adm":"<b>ad</b>","burl":"http://bill.example/b?p=1","price":0.25}}})";

// Zone 5 takes only the bidder's demand, so its requests wait on the bidder.
class ShutdownTest : public testsupport::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(MakeStores("sd_"), "");
    MakeBidder();
    ASSERT_EQ(database->InsertZone(5, "1", kWeb,
                                   {{"inventory_type", "2"}, {"passbacktag", "passback"}, {"width", "300"},
                                    {"height", "250"}, {"ssp_buyer", R"(a:1:{i:0;s:1:"3";})"}}),
              "");
    ASSERT_EQ(database->InsertExchangeZone(5, 300), "");
    ASSERT_EQ(database->InsertExchange(3, "dsp3", "http://dsp3.example/bid"), "");
    // The bidder's replies come well within the request's wait for them.
    ASSERT_EQ(database->SetAdminConfiguration(0.1, 20000), "");
  }

  // A server of the test's own, which the test stops; it waits for the
  // bidder as long as the response time lets it.
  static std::unique_ptr<testsupport::ServerProcess> start(std::map<std::string, std::string> settings = {}) {
    settings.emplace("ssp_maxwait", "20000");
    auto server = NewServer(settings);
    EXPECT_TRUE(server->Start()) << server->Stderr();
    return server;
  }

  // n requests of zone 5, each on a thread of its own; joined by the caller.
  static std::vector<std::thread> inFlight(int port, size_t n, std::vector<HttpResult>& results) {
    results.assign(n, HttpResult());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&results, port, i] { results[i] = testsupport::HttpGet(port, "/iframe?zoneid=5", {}, 30000); });
    }
    return threads;
  }

  // Whether both listeners refuse connections within a second.
  static bool refusing(int port) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (testsupport::Listening(port) || testsupport::Listening(testsupport::kTlsPort)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(ShutdownTest, RequestsInFlightAreAnsweredInFullAndNewConnectionsRefused) {
  bidder->Reply("200 OK", kReply, 2000);
  auto server = start();
  testsupport::TcpConn idle(server->Port());
  testsupport::TcpConn idleTls(testsupport::kTlsPort);
  // A plain connection is read from its start: one that has sent part of its
  // head has begun a request, which is waited for.
  testsupport::TcpConn half(server->Port());
  ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHo"));
  const size_t before = bidder->Requests().size();
  std::vector<HttpResult> results;
  std::vector<std::thread> threads = inFlight(server->Port(), 100, results);
  ASSERT_TRUE(bidder->WaitForRequests(before + 100, 15000));

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
  EXPECT_TRUE(refusing(server->Port()));
  EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(1500)) << "refused only once the answers were out";
  // The connections that sent nothing are closed, not waited for.
  for (testsupport::TcpConn* c : {&idle, &idleTls}) {
    bool closed = false;
    EXPECT_EQ(c->ReadAll(3000, &closed), "");
    EXPECT_TRUE(closed);
  }
  ASSERT_TRUE(half.Send("st: x\r\n\r\n"));
  EXPECT_EQ(half.ReadAll(5000).substr(0, 12), "HTTP/1.1 200");

  for (auto& t : threads) t.join();
  for (const HttpResult& r : results) {
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, kAdAnswer);
  }
  EXPECT_EQ(server->WaitExit(10000), 0) << server->Stderr();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(10));
}

// What is still in flight when the bound passes is cut off; a second signal
// does not wait for the bound.
TEST_F(ShutdownTest, TheBoundOrASecondSignalEndsIt) {
  bidder->Reply("200 OK", kReply, 15000);
  struct Case {
    int first, second;  // the signals sent; 0: none
    int status;
  };
  const Case cases[] = {
      {SIGINT, 0, 0},
      {SIGTERM, SIGTERM, 128 + SIGTERM},
      {SIGTERM, SIGINT, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    auto server = start({{"server_shutdown_timeout", "1000"}});
    const size_t before = bidder->Requests().size();
    std::vector<HttpResult> results;
    std::vector<std::thread> threads = inFlight(server->Port(), 5, results);
    ASSERT_TRUE(bidder->WaitForRequests(before + 5, 15000));
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(server->Pid(), c.first), 0);
    EXPECT_TRUE(refusing(server->Port()));
    if (c.second) {
      ASSERT_EQ(::kill(server->Pid(), c.second), 0);
    }
    EXPECT_EQ(server->WaitExit(5000), c.status);
    const auto took = Clock::now() - signalled;
    EXPECT_LT(took, std::chrono::milliseconds(c.second ? 900 : 2500));
    if (!c.second) {
      EXPECT_GE(took, std::chrono::milliseconds(1000));
    }
    for (auto& t : threads) t.join();
    for (const HttpResult& r : results) EXPECT_EQ(r.status, 0) << "answered past the bound";
  }
}

// The memory trim runs on a thread of its own, named so in the process's
// task list, which holds no loop and does not hold up the exit: an idle
// server signalled exits at once. So do the accepts, on one thread for both
// listeners.
TEST_F(ShutdownTest, TheMemoryTrimIsAThreadOfItsOwnThatHoldsUpNoExit) {
  auto server = start();
  std::map<std::string, size_t> named;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(server->Pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++named[name];
  }
  EXPECT_EQ(named["ssp-memtrim"], 1u);
  EXPECT_EQ(named["ssp-accept"], 1u);
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
  EXPECT_EQ(server->WaitExit(5000), 0) << server->Stderr();
  EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(1000));
}

}  // namespace
