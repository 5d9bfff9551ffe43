#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/bidder_stub.h"
#include "support/server.h"

namespace {

using platform::HttpPost;
using platform::HttpReply;

constexpr size_t kCap = 1000;

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::InitHttpClient(); }
  static std::optional<HttpReply> post(const std::string& url, int64_t timeoutMs = 2000) {
    return HttpPost(url, "application/json", "{}", timeoutMs, kCap);
  }
  testsupport::BidderStub bidder;
};

TEST_F(HttpClient, PostsTheBodyWithItsContentType) {
  bidder.Reply("200 OK", R"({"ads":{}})");
  std::optional<HttpReply> r = HttpPost(bidder.Url("/rtb?x=1"), "application/json", R"({"id":"abc"})", 2000, kCap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->body, R"({"ads":{}})");
  ASSERT_EQ(bidder.Requests().size(), 1u);
  const testsupport::BidderRequest got = bidder.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/rtb?x=1");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Expect"), "");
  EXPECT_EQ(got.body, R"({"id":"abc"})");
}

TEST_F(HttpClient, StatusIsTheCodeAndTheReasonPhraseAsSent) {
  for (const char* status : {"200 Fine", "200 ok", "201 Created", "500 Internal Server Error"}) {
    bidder.Reply(status, "{}");
    std::optional<HttpReply> r = post(bidder.Url());
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(HttpClient, ASlowServerIsCutOffAtTheDeadline) {
  bidder.Reply("200 OK", "{}", 3000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(post(bidder.Url(), 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(HttpClient, NoDeadlineWaitsForTheAnswer) {
  bidder.Reply("200 OK", "{}", 300);
  std::optional<HttpReply> r = post(bidder.Url(), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "200 OK");
}

TEST_F(HttpClient, FailuresGiveNoReply) {
  EXPECT_FALSE(post("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/", 1000));
  EXPECT_FALSE(post("", 1000));
  EXPECT_FALSE(post("not a url", 1000));
  EXPECT_FALSE(post("file:///etc/passwd", 1000));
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
  const Case cases[] = {
      {"short Content-Length, closed", head + "Content-Length: 1000\r\n\r\n" + json, false},
      {"short Content-Length, stalled", head + "Content-Length: 1000\r\n\r\n" + json, true},
      {"chunked without the last chunk, closed", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json), false},
      {"chunked without the last chunk, stalled", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json), true},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", false},
      {"over the bound, by its Content-Length",
       head + "Content-Length: " + std::to_string(kCap + 1) + "\r\n\r\n" + json + std::string(kCap + 1 - json.size(), ' '),
       false},
      {"over the bound, chunked",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json + std::string(kCap + 1 - json.size(), ' ')) + chunk(""),
       false},
  };
  for (const Case& c : cases) {
    if (c.stall) {
      bidder.ReplyStalled(c.bytes);
    } else {
      bidder.ReplyRaw(c.bytes);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(post(bidder.Url(), 500)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << c.name;
  }
  // The same replies whole are taken, up to the bound itself.
  const std::string full = json + std::string(kCap - json.size(), ' ');
  for (const std::string& whole : {head + "Content-Length: " + std::to_string(full.size()) + "\r\n\r\n" + full,
                                   head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(json) +
                                       chunk(full.substr(json.size())) + chunk("")}) {
    bidder.ReplyRaw(whole);
    std::optional<HttpReply> r = post(bidder.Url());
    ASSERT_TRUE(r) << whole.substr(0, 120);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, full);
  }
}

TEST_F(HttpClient, RedirectsAreFollowed) {
  testsupport::BidderStub target;
  target.Reply("200 OK", "moved here");
  bidder.Reply("307 Temporary Redirect\r\nLocation: " + target.Url("/next"), "");
  std::optional<HttpReply> r = HttpPost(bidder.Url(), "application/json", "{\"a\":1}", 2000, kCap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->body, "moved here");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].body, "{\"a\":1}");
}

}  // namespace
