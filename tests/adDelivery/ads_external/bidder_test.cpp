/*
 * Runs postToBidder against a stub server and checks the request that goes out, the BidderReply
 * that comes back, and how deadlines, failures and redirects look to the caller. The client is
 * initialised once for the suite, while each test gets its own BidderStub. A test scripts the
 * stub's answer first and only then posts to its Url.
 */
#include "adDelivery/ads_external/bidder.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/bidder_stub.h"
#include "support/server.h"

namespace {

using adDelivery::ads_external::BidderReply;
using adDelivery::ads_external::postToBidder;

class BidderClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { adDelivery::ads_external::initBidderClient(); }
  testsupport::BidderStub bidder;
};

TEST_F(BidderClient, PostsTheJsonWithItsContentType) {
  bidder.Reply("200 OK", R"({"ads":{}})");
  BidderReply r = postToBidder(bidder.Url("/rtb?x=1"), R"({"id":"abc"})", 2000);
  EXPECT_TRUE(r.received);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, R"({"ads":{}})");
  ASSERT_EQ(bidder.Requests().size(), 1u);
  const testsupport::BidderRequest got = bidder.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/rtb?x=1");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // An Expect value such as 100-continue would make the client hold the body back for an interim
  // answer.
  EXPECT_EQ(got.Header("Expect"), "");
  EXPECT_EQ(got.body, R"({"id":"abc"})");
}

TEST_F(BidderClient, StatusIsTheCodeAndTheReasonPhraseAsSent) {
  for (const char* status : {"200 Fine", "200 ok", "201 Created", "500 Internal Server Error"}) {
    bidder.Reply(status, "{}");
    EXPECT_EQ(postToBidder(bidder.Url(), "{}", 2000).status, status);
  }
}

TEST_F(BidderClient, ASlowBidderIsCutOffAtTheDeadline) {
  // The stub answers after 3000 ms, so finishing within 1500 proves the 200 ms deadline cut the
  // call, with slack for a slow machine.
  bidder.Reply("200 OK", "{}", 3000);
  const auto start = std::chrono::steady_clock::now();
  BidderReply r = postToBidder(bidder.Url(), "{}", 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(r.received);
}

TEST_F(BidderClient, NoDeadlineWaitsForTheAnswer) {
  // A timeout of 0 sets no limit; the 300 ms delay would expose it being taken as an instant
  // deadline.
  bidder.Reply("200 OK", "{}", 300);
  EXPECT_EQ(postToBidder(bidder.Url(), "{}", 0).status, "200 OK");
}

TEST_F(BidderClient, FailuresGiveNoReply) {
  EXPECT_FALSE(postToBidder("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/", "{}", 1000).received);
  EXPECT_FALSE(postToBidder("", "{}", 1000).received);
  EXPECT_FALSE(postToBidder("not a url", "{}", 1000).received);
  EXPECT_FALSE(postToBidder("file:///etc/passwd", "{}", 1000).received);
}

TEST_F(BidderClient, ACutOffBodyIsWhatWasRead) {
  // Content-Length promises 100 bytes but only 7 follow.
  bidder.ReplyRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ads\":");
  BidderReply r = postToBidder(bidder.Url(), "{}", 2000);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "{\"ads\":");
}

TEST_F(BidderClient, RedirectsAreFollowed) {
  testsupport::BidderStub target;
  target.Reply("200 OK", "moved here");
  // The Location header rides in on the status text after a line break. A 307 keeps method and
  // body, so the target must receive the same JSON.
  bidder.Reply("307 Temporary Redirect\r\nLocation: " + target.Url("/next"), "");
  BidderReply r = postToBidder(bidder.Url(), "{\"a\":1}", 2000);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "moved here");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].body, "{\"a\":1}");
}

}  // namespace
