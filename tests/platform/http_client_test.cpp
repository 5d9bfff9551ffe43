/*
 * Runs HttpPost against stub servers in the test process and checks both sides of each exchange. A
 * test first sets the reply of its bidder stub, then posts, then reads the Result (a reply or an
 * Error of a given kind) and, where the request matters, what the stub recorded. The order counts,
 * because the stub answers with whatever was set last before the post. Time limits are checked
 * with a steady clock and wide margins, and proxy and redirect tests add further stubs to show
 * which server was reached.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <vector>

#include "platform/fiber.h"
#include "support/bidder_stub.h"
#include "support/server.h"

namespace {

using platform::Error;
using platform::HttpPost;
using platform::HttpReply;

// The bound on a reply given to every HttpPost here. A body of exactly 1000 bytes is taken and one
// of 1001 is refused, as AReplyCutShortIsNoReply checks.
constexpr size_t kCap = 1000;

// GoogleTest builds a new fixture for each test, so the bidder starts with no recorded requests
// and the counts below can be exact.
class HttpClient : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so every post finds the client initialised.
  static void SetUpTestSuite() { platform::InitHttpClient(); }
  // Fixes the content type, the body and the bound, so that a test varies only the URL and the
  // time limit in milliseconds. A limit of 0 means none.
  static platform::Result<HttpReply> post(const std::string& url, int64_t timeoutMs = 2000) {
    return HttpPost(url, "application/json", "{}", timeoutMs, kCap);
  }
  testsupport::BidderStub bidder;
};

TEST_F(HttpClient, PostsTheBodyWithItsContentType) {
  bidder.Reply("200 OK", R"({"ads":{}})");
  platform::Result<HttpReply> r = HttpPost(bidder.Url("/rtb?x=1"), "application/json", R"({"id":"abc"})", 2000, kCap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->body, R"({"ads":{}})");
  // An ASSERT, not an EXPECT: indexing the first request below needs one to be there.
  ASSERT_EQ(bidder.Requests().size(), 1u);
  const testsupport::BidderRequest got = bidder.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/rtb?x=1");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a POST and hold the body back for the server's
  // go-ahead, so the server must see no such value.
  EXPECT_EQ(got.Header("Expect"), "");
  EXPECT_EQ(got.body, R"({"id":"abc"})");
}

TEST_F(HttpClient, StatusIsTheCodeAndTheReasonPhraseAsSent) {
  // "Fine" and "ok" are not the usual phrases for 200, so a client that rebuilt the phrase from
  // the code would fail here.
  for (const char* status : {"200 Fine", "200 ok", "201 Created", "500 Internal Server Error"}) {
    bidder.Reply(status, "{}");
    platform::Result<HttpReply> r = post(bidder.Url());
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(HttpClient, ASlowServerIsCutOffAtTheDeadline) {
  bidder.Reply("200 OK", "{}", 3000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(post(bidder.Url(), 200).Is(Error::kTimeout));
  // The bound lies between the 200 ms limit and the stub's 3000 ms delay: a post that waited for
  // the answer would exceed it, while a loaded machine still has over a second to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(HttpClient, NoDeadlineWaitsForTheAnswer) {
  bidder.Reply("200 OK", "{}", 300);
  // With a limit of 0 the delayed answer must still be waited for, not taken as already past its
  // deadline.
  platform::Result<HttpReply> r = post(bidder.Url(), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "200 OK");
}

// Hundreds of transfers in flight on one loop, more than one multi handle
// takes, all end with their reply; the next round of as many finds every
// connection it needs among those the first one kept.
TEST_F(HttpClient, HundredsInFlightOnOneLoopAllEndAndTheNextRoundOpensNoConnection) {
  constexpr size_t kInFlight = 300;
  bidder.KeepAlive();
  bidder.Reply("200 OK", "{}", 300);
  size_t opened = 0;
  for (int round = 0; round < 2; ++round) {
    const size_t before = bidder.Connections();
    // Each slot starts as an error, so a child that never ran shows up as "not run" in the loop
    // below.
    std::vector<platform::Result<HttpReply>> replies(kInFlight, Error("not run"));
    // Together runs its children side by side only in a fiber; outside one they go one after
    // another, and a single kept connection could then serve them all.
    platform::fiber::OnOwnLoop([&] {
      // Each child writes only its own slot, so the replies need no lock. The 20 s limit leaves
      // room for 300 transfers on a slow machine.
      EXPECT_FALSE(platform::fiber::Together(kInFlight, [&](size_t i) { replies[i] = post(bidder.Url(), 20000); }));
    });
    for (size_t i = 0; i < kInFlight; ++i) {
      ASSERT_TRUE(replies[i]) << round << " " << i << ": " << replies[i].err().Text();
      EXPECT_EQ(replies[i]->status, "200 OK");
    }
    // Connections() counts since the stub started, so a round's share is the difference. After the
    // loop this holds the second round's count.
    opened = bidder.Connections() - before;
    // Each reply is held back for 300 ms, so no connection comes free in time for another post:
    // exactly 300 opened means all were in flight together.
    if (round == 0) EXPECT_EQ(opened, kInFlight);
  }
  EXPECT_EQ(opened, 0u);
}

// Each failure gives its kind, for a caller that must tell them apart.
TEST_F(HttpClient, FailuresGiveNoReply) {
  // Nothing listens on the free port, so the connection is refused at once, well within the limit.
  EXPECT_TRUE(post("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/", 1000).Is(Error::kUnavailable));
  EXPECT_TRUE(post("", 1000).Is(Error::kInvalid));
  EXPECT_TRUE(post("not a url", 1000).Is(Error::kInvalid));
  EXPECT_TRUE(post("file:///etc/passwd", 1000).Is(Error::kInvalid));
}

// Only a transfer that ended with its whole body counts as a reply.
TEST_F(HttpClient, AReplyCutShortIsNoReply) {
  const std::string json = R"({"ads":{"1":{"adm":"<b>ad</b>"}}})";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const auto chunk = testsupport::HttpChunk;
  struct Case {
    const char* name;
    std::string bytes;
    bool stall;
  };
  // In the cases over the bound the framing is complete and only the size is wrong: json is 33
  // bytes and 968 spaces bring it to 1001.
  const Case cases[] = {
      {"short Content-Length, closed", head + "Content-Length: 1000\r\n\r\n" + json, false},
      {"short Content-Length, stalled", head + "Content-Length: 1000\r\n\r\n" + json, true},
      {"chunked without the last chunk, closed", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json), false},
      {"chunked without the last chunk, stalled", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json), true},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", false},
      {"over the bound, by its Content-Length",
       head + "Content-Length: " + std::to_string(kCap + 1) + "\r\n\r\n" + json +
           std::string(kCap + 1 - json.size(), ' '),
       false},
      {"over the bound, chunked",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json + std::string(kCap + 1 - json.size(), ' ')) + chunk(""),
       false},
  };
  for (const Case& c : cases) {
    // A stalled reply leaves the connection open after its bytes, so only the deadline can end it.
    // The raw one is followed by a close.
    if (c.stall) {
      bidder.ReplyStalled(c.bytes);
    } else {
      bidder.ReplyRaw(c.bytes);
    }
    const auto start = std::chrono::steady_clock::now();
    const platform::Result<HttpReply> r = post(bidder.Url(), 500);
    // A stalled reply ends at the deadline; one cut short or over the bound is no reply.
    EXPECT_TRUE(r.Is(c.stall ? Error::kTimeout : Error::kInvalid)) << c.name << ": " << r.err().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << c.name;
  }
  // The same replies whole are taken, up to the bound itself.
  const std::string full = json + std::string(kCap - json.size(), ' ');
  // Both replies carry the same 1000 bytes. The chunked one splits them into 33 and 967 and ends
  // with the empty chunk that the cut ones lack.
  for (const std::string& whole : {head + "Content-Length: " + std::to_string(full.size()) + "\r\n\r\n" + full,
                                   head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json) +
                                       chunk(full.substr(json.size())) + chunk("")}) {
    bidder.ReplyRaw(whole);
    platform::Result<HttpReply> r = post(bidder.Url());
    ASSERT_TRUE(r) << whole.substr(0, 120);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, full);
  }
}

// Names are looked up as the C library would, /etc/hosts first; so is the host a redirect names.
TEST_F(HttpClient, HostNamesAreLookedUp) {
  bidder.Reply("200 OK", "by name");
  const std::string byName = "http://localhost:" + std::to_string(bidder.Port()) + "/bid";
  platform::Result<HttpReply> r = post(byName);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "by name");
  testsupport::BidderStub first;
  // The status text carries its own line break and a Location header, which makes the stub's plain
  // reply a redirect.
  first.Reply("307 Temporary Redirect\r\nLocation: " + byName, "");
  r = post(first.Url());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "by name");
  // The .invalid domain is reserved and never resolves, so this is a failed lookup and not a
  // refused connection.
  EXPECT_TRUE(post("http://no-such-host.invalid/", 2000).Is(Error::kNotFound));
}

// Sets environment variables for the life of the guard, and unsets them after.
class EnvGuard {
 public:
  // The names are kept as bare pointers and must outlive the guard, as string literals do; setenv
  // copies the values.
  explicit EnvGuard(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  // Runs at the end of the enclosing block, also when a failed ASSERT returns early, so no proxy
  // setting leaks into later tests.
  ~EnvGuard() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

// The proxy of the environment is used as libcurl would: by name, asked for
// the whole URL, whose host only the proxy looks up; no_proxy exempts hosts.
TEST_F(HttpClient, TheProxyOfTheEnvironmentIsUsed) {
  testsupport::BidderStub proxy;
  proxy.Reply("200 OK", "through the proxy");
  bidder.Reply("200 OK", "direct");
  {
    // bidder.invalid cannot be resolved here, so a reply proves that the client left the lookup of
    // that host to the proxy.
    EnvGuard env({{"http_proxy", "http://localhost:" + std::to_string(proxy.Port())}});
    platform::Result<HttpReply> r = post("http://bidder.invalid/bid");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "through the proxy");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].target, "http://bidder.invalid/bid");
  }
  {
    // The proxy may be named without a scheme. The entry ".invalid", after a comma and a space,
    // covers bidder.invalid, so the post goes direct and its lookup fails.
    EnvGuard env({{"http_proxy", "localhost:" + std::to_string(proxy.Port())}, {"no_proxy", "example.com, .invalid"}});
    EXPECT_TRUE(post("http://bidder.invalid/bid").Is(Error::kNotFound));
  }
  {
    // all_proxy would apply to http too, and the upper-case NO_PROXY exempts the bidder's address.
    EnvGuard env({{"all_proxy", "localhost:" + std::to_string(proxy.Port())}, {"NO_PROXY", "127.0.0.1"}});
    platform::Result<HttpReply> r = post(bidder.Url());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "direct");
  }
  // Still the one request from the first block: neither exempted post touched the proxy.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// 307 and 308 repeat the POST, the others turn it into a GET; only http and
// https are followed, at most 10 times.
TEST_F(HttpClient, RedirectsAreFollowed) {
  testsupport::BidderStub target;
  target.Reply("200 OK", "moved here");
  for (const auto& [status, method] :
       {std::pair{"307 Temporary Redirect", "POST"}, std::pair{"308 Permanent Redirect", "POST"},
        std::pair{"301 Moved Permanently", "GET"}, std::pair{"302 Found", "GET"}, std::pair{"303 See Other", "GET"}}) {
    bidder.Reply(std::string(status) + "\r\nLocation: " + target.Url("/next"), "");
    // The target keeps its requests across the table, so each row is measured from the count
    // before it.
    const size_t before = target.Requests().size();
    platform::Result<HttpReply> r = HttpPost(bidder.Url(), "application/json", "{\"a\":1}", 2000, kCap);
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, "moved here");
    ASSERT_EQ(target.Requests().size(), before + 1) << status;
    EXPECT_EQ(target.Requests().back().method, method) << status;
    EXPECT_EQ(target.Requests().back().body, std::string(method) == "POST" ? "{\"a\":1}" : "") << status;
  }
  bidder.Reply("307 Temporary Redirect\r\nLocation: file:///etc/passwd", "");
  EXPECT_TRUE(post(bidder.Url()).Is(Error::kInvalid));
  // Every answer redirects to the same stub again, so only the limit on redirects ends this post.
  bidder.Reply("307 Temporary Redirect\r\nLocation: /again", "");
  EXPECT_TRUE(post(bidder.Url()).Is(Error::kInvalid));
  // Five posts from the table, one redirected to a file URL, and eleven from the loop: the first
  // request and the ten redirects followed.
  EXPECT_EQ(bidder.Requests().size(), 5u + 1 + 11);
}

}  // namespace
