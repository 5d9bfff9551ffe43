// The set-up that suites of integration tests share: a test database with
// its tables behind the suite's prefix, a database of the test Redis, a
// bidder stub when the suite asks for one, and the built server reading them.
// A suite's SetUpTestSuite makes the stores, writes its own rows, then starts
// the server with its own settings; TearDownTestSuite ends them all, the
// server first, so no server outlives what it reads.
//
//   class ExchangeTest : public testsupport::ServedSuite {
//    protected:
//     static void SetUpTestSuite() {
//       ASSERT_EQ(MakeStores("lx_"), "");
//       MakeBidder();
//       ASSERT_EQ(database->InsertZone(5, "1", kWeb, {{"inventory_type", "2"}}), "");
//       ASSERT_EQ(database->InsertExchangeZone(5, 300), "");
//       ASSERT_TRUE(StartServer({{"ssp_maxwait", "400"}})) << server->Stderr();
//     }
//   };
//   TEST_F(ExchangeTest, Fallback) { EXPECT_EQ(Body("/iframe?zoneid=5"), "passback"); }
//
// A test with a set-up of its own calls the same functions in its body; what
// it made lasts until its suite ends.
//
// The members are static, as gtest's suite set-up is, and so are shared by
// every suite of the program: gtest runs one suite at a time, and each makes
// them afresh.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bidder_stub.h"
#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"

namespace testsupport {

class ServedSuite : public ::testing::Test {
 protected:
  // Makes database (on dbServer, the tables behind prefix) and redis, ending
  // what an earlier suite left; "" when both are ready, else what failed.
  static std::string MakeStores(std::string prefix, DbServer dbServer = TestDbServer());
  // Starts the bidder stub, which the servers started from now on post to.
  static BidderStub& MakeBidder();

  // The settings a server of the suite gets before its own: where the stores
  // are and, with a bidder, its "/bid" as ssp_mainpath. They reach the server
  // through its configuration.env, not this process's environment, which the
  // servers of later tests would inherit.
  static std::map<std::string, std::string> ServedSettings();
  // A server (not started) on ServedSettings with settings over them; with a
  // bidder, libcurl is told to reach 127.0.0.1 without any proxy.
  static std::unique_ptr<ServerProcess> NewServer(const std::map<std::string, std::string>& settings = {},
                                                  ServerOptions options = {});
  // Ends the server there was and starts server as NewServer makes it; whether it started.
  static bool StartServer(const std::map<std::string, std::string>& settings = {}, ServerOptions options = {});

  static void TearDownTestSuite();

  // The body of GET target from server, whose status must be 200. A zone
  // whose answer should hold want is asked up to three times, since the draw
  // among its banners misses about once in 8,000 tries; "" takes the first
  // answer.
  static std::string Body(const std::string& target, const std::string& want = "", const Headers& headers = {});
  // n GETs of target from server at once, each on a thread of its own; the answers in order.
  static std::vector<HttpResult> Concurrently(size_t n, const std::string& target);

  static inline std::unique_ptr<TestDatabase> database;
  static inline std::unique_ptr<TestRedis> redis;
  static inline std::unique_ptr<BidderStub> bidder;  // null unless MakeBidder was called
  static inline std::unique_ptr<ServerProcess> server;

 private:
  // Held from the suite's first server to its end, so that a test starting
  // one server after another waits for the port's turn once, not once each
  // while other checkouts' tests take turns in between.
  static inline std::optional<TlsPortTurn> turn;
};

}  // namespace testsupport
