/*
 * Fixes the behaviour of the URL helpers: parsing a URL and writing it back, splitting a query,
 * escaping and unescaping, and splitting host from port. Most checks are tables run through
 * parameterized tests, one run per row. Failures are expected as platform::Error::kInvalid, and
 * several tests also compare the exact error text, so rewording a message breaks them.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The defaults let a rejected URL be written as just its text and false, because the test reads
// none of the later fields in that case.
struct UrlCase {
  const char* text;
  bool ok;
  const char* scheme = "";
  const char* host = "";
  // Expected after percent-decoding, so "/a%20b" is listed as "/a b" and "/a%2Fb" as "/a/b".
  const char* path = "";
  // Expected exactly as written, without the "?" and without decoding; splitting and decoding
  // belong to ParseQuery.
  const char* raw_query = "";
  const char* string = "";  // what String() gives back
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, Parses) {
  const UrlCase& c = GetParam();
  auto u = platform::ParseUrl(c.text);
  // This must be an ASSERT: if a URL expected to parse is rejected, the test has to stop before
  // u-> reads a value that is not there.
  ASSERT_EQ(u.ok(), c.ok) << c.text;
  // Reached with a failed result only when the row expects failure, since the check above has
  // already compared the two.
  if (!u) {
    EXPECT_TRUE(u.Is(platform::Error::kInvalid)) << c.text;
    return;
  }
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->raw_query, c.raw_query);
  EXPECT_EQ(u->String(), c.string);
}

// The scheme is lowercased but the host keeps its case. Userinfo is left out of host yet comes
// back from String(). An escaped slash also survives the round trip: "/a%2Fb" has path "/a/b" but
// is written back as "/a%2Fb", so String() cannot work from the decoded path alone. An empty query
// keeps its "?" and an empty port its ":". In an IPv6 zone "%25" decodes to "%", while other
// escapes of plain characters in a host, such as "%41", are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrlTest,
    ::testing::Values(
        UrlCase{"https://a.example:8443/p?q", true, "https", "a.example:8443", "/p", "q",
                "https://a.example:8443/p?q"},
        UrlCase{"", true, "", "", "", "", ""},
        UrlCase{"not a url", true, "", "", "not a url", "", "not%20a%20url"},
        UrlCase{"http://[::1]:80/", true, "http", "[::1]:80", "/", "", "http://[::1]:80/"},
        UrlCase{"http://[fe80::1%25en0]:8080/", true, "http", "[fe80::1%en0]:8080", "/", "",
                "http://[fe80::1%25en0]:8080/"},
        UrlCase{"HTTP://Example.COM/a%20b?x=1#frag", true, "http", "Example.COM", "/a b", "x=1",
                "http://Example.COM/a%20b?x=1#frag"},
        UrlCase{"http://user:pw@h.example/", true, "http", "h.example", "/", "", "http://user:pw@h.example/"},
        UrlCase{"http://h.example", true, "http", "h.example", "", "", "http://h.example"},
        UrlCase{"//h.example/p", true, "", "h.example", "/p", "", "//h.example/p"},
        UrlCase{"/a/b?c=d&e", true, "", "", "/a/b", "c=d&e", "/a/b?c=d&e"},
        UrlCase{"/x?", true, "", "", "/x", "", "/x?"},
        UrlCase{"/a%2Fb", true, "", "", "/a/b", "", "/a%2Fb"},
        UrlCase{"file:/etc/x", true, "file", "", "/etc/x", "", "file:/etc/x"},
        UrlCase{"file:///etc/x", true, "file", "", "/etc/x", "", "file:///etc/x"},
        UrlCase{"mailto:a@b.example", true, "mailto", "", "", "", "mailto:a@b.example"},
        UrlCase{"http://h.example/caf\xc3\xa9\xff", true, "http", "h.example", "/caf\xc3\xa9\xff", "",
                "http://h.example/caf%C3%A9%FF"},
        UrlCase{"http://exa mple.com", false},
        UrlCase{"%zz", false},
        UrlCase{"/p%4", false},
        UrlCase{"http://h.example/#%zz", false},
        UrlCase{"a:b:c/d", true, "a", "", "", "", "a:b:c/d"},
        UrlCase{"1a:b", false},
        UrlCase{":foo", false},
        UrlCase{"http://h.example:8o/", false},
        UrlCase{"http://h.example:/", true, "http", "h.example:", "/", "", "http://h.example:/"},
        UrlCase{"http://[::1/", false},
        UrlCase{"http://[::1]x/", false},
        UrlCase{"http://[not-v6]/", false},
        UrlCase{"http://[1.2.3.4]/", false},
        UrlCase{"http://h%41.example/", false},
        UrlCase{"http://h\x01.example/", false},
        UrlCase{"/a\nb", false},
        UrlCase{"/a\x7f", false},
        UrlCase{"http://us er@h/", false},
        UrlCase{"http://h.example/a b?x=1 2", true, "http", "h.example", "/a b", "x=1 2",
                "http://h.example/a%20b?x=1 2"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return "c" + std::to_string(info.index); });

TEST(ParseUrl, AllowedOriginParts) {
  // The allowed-origin header is scheme "://" host of the referring page.
  auto u = platform::ParseUrl("https://pub.example:8443/page.html?x=1#top");
  ASSERT_TRUE(u);
  // The host field includes the port, so joining scheme and host gives a complete origin without
  // the path, query or fragment.
  EXPECT_EQ(u->scheme + "://" + u->host, "https://pub.example:8443");
  EXPECT_EQ(u->fragment, "top");
}

// The expected pairs are an ordered list rather than a map, so both the order of the keys and
// repeated keys are checked.
struct QueryCase {
  const char* raw;
  Pairs want;
};

class ParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, Pairs) { EXPECT_EQ(platform::ParseQuery(GetParam().raw), GetParam().want) << GetParam().raw; }

// A bad part is dropped whole and the rest is kept: "a=1;b=2&c=3" yields just c, because the piece
// before "&" contains a semicolon, and a malformed escape in a key or value loses that pair alone.
// Empty pieces between ampersands vanish, but "=v" gives an empty key. The first "=" splits, so
// "a=b=c" has the value "b=c". Decoded bytes need not be valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseQueryTest,
    ::testing::Values(
        QueryCase{"", {}},
        QueryCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        QueryCase{"a=1&a=2&b=3&a=4", {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}},
        QueryCase{"a=1;b=2&c=3", {{"c", "3"}}},
        QueryCase{"a=%zz&b=%4&c=%41", {{"c", "A"}}},
        QueryCase{"k%zz=1&k=2", {{"k", "2"}}},
        QueryCase{"q=a+b%20c%2B", {{"q", "a b c+"}}},
        QueryCase{"a+b=c", {{"a b", "c"}}},
        QueryCase{"flag&x=", {{"flag", ""}, {"x", ""}}},
        QueryCase{"&&a=1&", {{"a", "1"}}},
        QueryCase{"=v", {{"", "v"}}},
        QueryCase{"a=b=c", {{"a", "b=c"}}},
        QueryCase{"u=%FF%FE\xc3(&v=\xff", {{"u", "\xff\xfe\xc3("}, {"v", "\xff"}}},
        QueryCase{"loc=http%3A%2F%2Fp.example%2Fx%3Fy%3D1", {{"loc", "http://p.example/x?y=1"}}}));

// A URL that does not parse is kInvalid, and its text names the URL and why.
TEST(ParseUrl, AFailureSaysWhy) {
  // Each text is the word parse, the quoted input, then the reason. The input is quoted as it
  // stands, so the last row expects a real newline inside the message. A cut-off escape is
  // reported with what there is of it, as in "%4".
  const std::pair<const char*, const char*> cases[] = {
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"/p%4", R"(parse "/p%4": invalid URL escape "%4")"},
      {"http://exa mple.com", R"(parse "http://exa mple.com": invalid character " " in host name)"},
      {"http://h%41.example/", R"(parse "http://h%41.example/": invalid URL escape "%41")"},
      {"http://h.example:8o/", R"(parse "http://h.example:8o/": invalid port ":8o" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[not-v6]/", R"(parse "http://[not-v6]/": invalid IPv6 address in host)"},
      {"http://us er@h/", R"(parse "http://us er@h/": invalid userinfo)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"/a\nb", "parse \"/a\nb\": invalid control character in URL"},
  };
  for (const auto& [text, why] : cases) {
    const platform::Result<platform::Url> u = platform::ParseUrl(text);
    // Stops at once on an unexpected success, as the next lines read the error.
    ASSERT_FALSE(u) << text;
    EXPECT_TRUE(u.Is(platform::Error::kInvalid)) << text;
    EXPECT_EQ(u.err().Text(), why);
  }
}

// A plus sign means a space in a query but stands for itself in a path; "%2B" is a plus in both.
TEST(Unescape, QueryAndPathDiffer) {
  // The fallback text turns a failed decode into an ordinary mismatch that shows in the test
  // output.
  EXPECT_EQ(platform::QueryUnescape("a+b%2B").value_or("(failed)"), "a b+");
  EXPECT_EQ(platform::PathUnescape("a+b%2B").value_or("(failed)"), "a+b+");
  // The expected value is built by length, because the literal "\0" would compare as an empty
  // string.
  EXPECT_EQ(platform::QueryUnescape("%00").value_or("(failed)"), std::string(1, '\0'));
  // A malformed escape is kInvalid, and the text names it.
  const platform::Result<std::string> cut = platform::QueryUnescape("a%");
  EXPECT_TRUE(cut.Is(platform::Error::kInvalid));
  EXPECT_EQ(cut.err().Text(), R"(invalid URL escape "%")");
  const platform::Result<std::string> notHex = platform::PathUnescape("%g0");
  EXPECT_TRUE(notHex.Is(platform::Error::kInvalid));
  EXPECT_EQ(notHex.err().Text(), R"(invalid URL escape "%g0")");
}

// Slashes stay, so a whole path can be passed in one call, while "?", "#" and "%" are escaped.
// Existing escapes are therefore escaped again: a "%" becomes "%25" whatever follows it.
TEST(EscapePath, AsForLocation) {
  EXPECT_EQ(platform::EscapePath("/ajs"), "/ajs");
  EXPECT_EQ(platform::EscapePath("/a b/c?d#e%"), "/a%20b/c%3Fd%23e%25");
  EXPECT_EQ(platform::EscapePath("/x:@&=+$,;~-_.!*'()"), "/x:@&=+$,;~-_.%21%2A%27%28%29");
  EXPECT_EQ(platform::EscapePath("/\xc3\xa9"), "/%C3%A9");
}

struct HostPortCase {
  const char* in;
  const char* host = nullptr;  // nullptr: an error is expected
  const char* port = nullptr;
  // Compared in full when host is null, including the "address" prefix and the input.
  const char* error = "";
};

class SplitHostPortTest : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(SplitHostPortTest, Splits) {
  const HostPortCase& c = GetParam();
  // The "?" markers show that the function really wrote its outputs: for ":6348" host must become
  // empty, which an untouched empty string would hide.
  std::string host = "?", port = "?";
  platform::Error err = platform::SplitHostPort(c.in, host, port);
  if (c.host == nullptr) {
    ASSERT_TRUE(err.Is(platform::Error::kInvalid)) << c.in;
    EXPECT_EQ(err.Text(), c.error);
    return;
  }
  // Here a true Error means failure, the opposite of a Result, which is true on success.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(host, c.host);
  EXPECT_EQ(port, c.port);
}

// Brackets are removed from the host, and a colon inside them does not count as the separator. The
// port is not checked for being a number: "host:http" gives "http" and "host:" gives an empty
// port. An IPv6 address without brackets, such as "::1", has too many colons to be split.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitHostPortTest,
    ::testing::Values(
        HostPortCase{"127.0.0.1:80", "127.0.0.1", "80"},
        HostPortCase{"[::1]:443", "::1", "443"},
        HostPortCase{"[fe80::1%en0]:80", "fe80::1%en0", "80"},
        HostPortCase{":6348", "", "6348"},
        HostPortCase{"host:", "host", ""},
        HostPortCase{"host:http", "host", "http"},
        HostPortCase{"[]:1", "", "1"},
        HostPortCase{"host", nullptr, nullptr, "address host: missing port in address"},
        HostPortCase{"::1", nullptr, nullptr, "address ::1: too many colons in address"},
        HostPortCase{"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
        HostPortCase{"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
        HostPortCase{"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
        HostPortCase{"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
        HostPortCase{"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
        HostPortCase{"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
        HostPortCase{"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
        HostPortCase{"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address"}));

}  // namespace
