/*
 * Keeps one set of stores, bidder stub and server in static members for a whole suite. MakeStores
 * has to come first, since ServedSettings dereferences both stores, and MakeBidder before any
 * server whose settings should name the stub.
 */
#include "support/served_suite.h"

#include <thread>
#include <utility>

namespace testsupport {

std::string ServedSuite::MakeStores(std::string prefix, DbServer dbServer) {
  TearDownTestSuite();
  database = std::make_unique<TestDatabase>(std::move(prefix), "", std::move(dbServer));
  redis = std::make_unique<TestRedis>();
  return !database->Error().empty() ? database->Error() : redis->Error();
}

BidderStub& ServedSuite::MakeBidder() {
  bidder = std::make_unique<BidderStub>();
  return *bidder;
}

std::map<std::string, std::string> ServedSuite::ServedSettings() {
  std::map<std::string, std::string> settings = StoreSettings(*database, *redis);
  if (bidder) settings["ssp_mainpath"] = bidder->Url("/bid");
  return settings;
}

std::unique_ptr<ServerProcess> ServedSuite::NewServer(const std::map<std::string, std::string>& settings,
                                                      ServerOptions options) {
  std::map<std::string, std::string> all = ServedSettings();
  for (const auto& [name, value] : settings) all[name] = value;
  // emplace leaves a no_proxy value alone when the caller has already set one.
  if (bidder) options.env.emplace("no_proxy", "127.0.0.1");
  if (!turn) turn.emplace();
  return std::make_unique<ServerProcess>(all, std::move(options));
}

bool ServedSuite::StartServer(const std::map<std::string, std::string>& settings, ServerOptions options) {
  // The old server has to end before the new one starts, since both may need the fixed TLS port.
  server.reset();
  server = NewServer(settings, std::move(options));
  return server->Start();
}

void ServedSuite::TearDownTestSuite() {
  server.reset();
  turn.reset();
  bidder.reset();
  redis.reset();
  database.reset();
}

std::string ServedSuite::Body(const std::string& target, const std::string& want, const Headers& headers) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    const HttpResult r = HttpGet(server->Port(), target, headers);
    EXPECT_EQ(r.status, 200) << target << " " << r.error;
    out = r.body;
    // An empty want is found at position 0, so the first answer ends the loop.
    if (out.find(want) != std::string::npos) break;
  }
  return out;
}

std::vector<HttpResult> ServedSuite::Concurrently(size_t n, const std::string& target) {
  std::vector<HttpResult> results(n);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    // Each thread writes only its own slot and the vector is not resized, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { results[i] = HttpGet(server->Port(), target); });
  }
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace testsupport
