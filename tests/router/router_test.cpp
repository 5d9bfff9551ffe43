/*
 * Checks path cleaning, request dispatch, the route list built from the environment, and the test
 * for requests that can be answered at once. Dispatch runs on small hand-made route lists and
 * requests, with no socket, and the response object is then read directly. The route list test
 * changes process-wide environment variables and unsets them at its end.
 */
#include "router/router.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A trailing slash survives, but a final dot element takes its slash along: "/a/./" gives "/a/"
  // while "/a/." gives "/a". ".." at the root stays at the root, and "..." is an ordinary name.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/ajs", "/ajs"},
      {"/ajs/", "/ajs/"},
      {"//ajs", "/ajs"},
      {"/ajs//", "/ajs/"},
      {"ajs", "/ajs"},
      {"*", "/*"},
      {"/./ajs", "/ajs"},
      {"/a/../ajs", "/ajs"},
      {"/a/b/../../ajs", "/ajs"},
      {"/../ajs", "/ajs"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/..", "/"},
      {"/a/./", "/a/"},
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"///", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(router::CleanPath(c.in), c.out) << c.in;
}

// Nothing is parsed here, so the caller must keep target (still escaped) and path (decoded) in
// step.
platform::HttpRequest request(std::string method, std::string target, std::string path, std::string query = "") {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

void answerOk(platform::HttpResponse& w, const platform::HttpRequest&) { w.Write("ok"); }

TEST(ServeRequestTest, Table) {
  const std::vector<router::Route> routes = {{"/", answerOk}, {"/ajs", answerOk}};
  struct Case {
    platform::HttpRequest r;
    int status;
    const char* location;
    const char* body;
  };
  // The redirect to the cleaned path comes before the route and method checks, so a POST to
  // "//ajs?" gets 301, not 405, and its bare "?" is kept. In the last row "/x/../a b?" becomes "/a
  // b?" and is escaped again, as a raw "?" would start a query.
  const Case cases[] = {
      {request("GET", "/ajs", "/ajs"), 200, "", "ok"},
      {request("GET", "/", "/"), 200, "", "ok"},
      {request("HEAD", "/ajs", "/ajs"), 405, "", ""},
      {request("POST", "/", "/"), 405, "", ""},
      {request("GET", "/ajs/", "/ajs/"), 404, "", "404 page not found\n"},
      {request("POST", "/nope", "/nope"), 404, "", "404 page not found\n"},
      {request("GET", "//ajs?zoneid=5", "//ajs", "zoneid=5"), 301, "/ajs?zoneid=5", ""},
      {request("POST", "//ajs?", "//ajs"), 301, "/ajs?", ""},
      {request("GET", "/x/../a%20b%3F", "/x/../a b?"), 301, "/a%20b%3F", ""},
  };
  for (const Case& c : cases) {
    platform::HttpResponse w;
    router::ServeRequest(routes, w, c.r);
    EXPECT_EQ(w.status, c.status) << c.r.target;
    EXPECT_EQ(w.Get("Location"), c.location) << c.r.target;
    EXPECT_EQ(w.body, c.body) << c.r.target;
  }
}

TEST(RoutesTest, ThirteenthRouteOnlyWithBothSettings) {
  ::unsetenv("loadtest_prefix");
  ::unsetenv("loadtest_token");
  EXPECT_EQ(router::Routes().size(), 12u);
  ::setenv("loadtest_prefix", "loaderio", 1);
  // One setting alone adds no route.
  EXPECT_EQ(router::Routes().size(), 12u);
  ::setenv("loadtest_token", "0123456789abcdef0123456789abcdef", 1);
  auto routes = router::Routes();
  ASSERT_EQ(routes.size(), 13u);
  EXPECT_EQ(routes.back().path, "/loaderio-0123456789abcdef0123456789abcdef.txt");
  platform::HttpResponse w;
  routes.back().handler(w, request("GET", routes.back().path, routes.back().path));
  EXPECT_EQ(w.body, "loaderio-0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(w.headers.empty());
  ::unsetenv("loadtest_prefix");
  ::unsetenv("loadtest_token");
}

}  // namespace

namespace {

TEST(AnsweredAtOnceTest, OnlyMarkedRoutesAndTheRoutersOwnAnswers) {
  // The third member marks a route as answered at once; left out, it counts as false. POST "/ajs"
  // still expects true because the 405 needs no handler.
  const std::vector<router::Route> routes = {{"/", answerOk, true}, {"/ajs", answerOk}};
  struct Case {
    platform::HttpRequest r;
    bool atOnce;
  };
  const Case cases[] = {
      {request("GET", "/", "/"), true},
      {request("GET", "/ajs", "/ajs"), false},
      {request("POST", "/ajs", "/ajs"), true},
      {request("GET", "//ajs", "//ajs"), true},
      {request("GET", "/nope", "/nope"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(router::AnsweredAtOnce(routes, c.r), c.atOnce) << c.r.method << c.r.target;
}

}  // namespace
