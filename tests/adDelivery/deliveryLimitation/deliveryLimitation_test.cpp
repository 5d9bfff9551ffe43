/*
 * Runs limitation strings through the engine and compares the verdicts. The first tests go through
 * check(), which hands CheckAclsFor a hand-built visitor, so they need no request or profile;
 * later ones let CheckAcls and RequestChecks build the record from a request. A string is a chain
 * of groups joined by " and ", each made of terms joined by " or "; a term names a method from the
 * table and gives it data and an operator. The Country check prints when it runs, so captured
 * output shows which terms were evaluated and in what order.
 */
#include "adDelivery/deliveryLimitation/deliveryLimitation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "adDelivery/deliveryLimitation/methods.h"
#include "adDelivery/globalvariables/globalvariables.h"
#include "support/captured.h"

namespace dl = adDelivery::deliveryLimitation;

namespace {

// A visitor from New York on Chrome 90 under Windows, as the profile would describe it.
dl::DeliverLimitStruct visitor() {
  // The tables below rely on the fields left unset here, such as the language and the postal code,
  // being empty: 'en' fails in a Language list while 'en,' passes on its empty piece. Changing a
  // value here changes the verdicts they expect.
  dl::DeliverLimitStruct d;
  d.Ip_address = "203.0.113.7";
  d.Latitude = "40.71";
  d.Longitude = "-74.01";
  d.Country_code = "USA";
  d.Country_name = "United States";
  d.Subdivision_two = "NY";
  d.Continent = "NA";
  d.City = "New York";
  d.Useragent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/90.0.4430.93 Safari/537.36";
  d.Os = "Windows";
  d.Osv = "10.0.0";
  d.Browser = "Chrome";
  d.BrowserVersion = "90.0.0";
  d.Hostname = "news.example";
  d.PageURL = "https://news.example/sport?id=1";
  d.RefURL = "https://search.example/?q=ads";
  d.DomainName = "news.example";
  d.Source = "app1";
  return d;
}

bool check(std::string_view limitation, const dl::DeliverLimitStruct& d = visitor()) {
  return dl::CheckAclsFor(limitation, d);
}

// The Country check writes a line for each evaluation; it shows which terms ran.
std::string traceOf(std::string_view limitation, bool& result) {
  // The verdict goes out through the reference because the return value is the captured text.
  // Capture has to start before the check, or the lines of its terms are lost.
  testsupport::CaptureStdout();
  result = check(limitation);
  return testsupport::CapturedStdout();
}

TEST(Engine, StringForm) {
  // "true" counts only as the whole string. The joining words are the exact lower-case ones with a
  // blank on both sides, so "AND" stays inside a term. An empty group beside " and " fails the
  // whole string, whereas an empty part beside " or " is passed over.
  struct {
    const char* limitation;
    bool want;
  } cases[] = {
      {"", true},
      {"true", true},
      {"TRUE", false},  // read as a term
      {"True", false},
      {"true and true", false},
      {"VEX_checkGeo_Continent('NA', '=~')", true},
      {"VEX_checkGeo_Continent('EU', '=~')", false},
      {"VEX_checkGeo_Continent('EU', '=~') or VEX_checkGeo_Continent('NA', '=~')", true},
      {"VEX_checkGeo_Continent('NA', '=~') and VEX_checkGeo_Continent('EU', '=~')", false},
      {" and VEX_checkGeo_Continent('NA', '=~')", false},  // empty group
      {"VEX_checkGeo_Continent('NA', '=~') and ", false},
      {"VEX_checkGeo_Continent('NA', '=~') and  and VEX_checkGeo_Continent('NA', '=~')", false},
      {"VEX_checkGeo_Continent('NA', '=~') or ", true},    // empty part skipped
      {" or VEX_checkGeo_Continent('NA', '=~')", true},
      {" or ", false},                                      // only empty parts
      // One term: its arguments end at the second "(", so the rest is not read.
      {"VEX_checkGeo_Continent('NA', '=~') AND VEX_checkGeo_Continent('EU', '=~')", true},
      {"VEX_checkGeo_Continent('NA','=~')", true},          // no blank after the comma
      {"VEX_checkGeo_Continent( 'NA' ,  '=~' )", true},
      {"VEX_checkGeo_Continent('NA', '=~', 'x')", false},   // three arguments
      {"VEX_checkGeo_Continent('NA')", false},
      {"VEX_checkGeo_Continent()", false},
      {"VEX_checkGeo_Continent", false},                    // no "("
      {"VEX_checkGeo_continent('NA', '=~')", false},        // names are exact
      {"vex_checkGeo_Continent('NA', '=~')", false},
      {"VEX_checkGeo_Nothing('NA', '=~')", false},
      {"('NA', '=~')", false},
      {"VEX_checkGeo_Continent('NA', '=~'))(", true},
      {"VEX_checkGeo_Continent('NA', '=~)", false},          // unclosed quote: one argument
      {"VEX_checkGeo_Continent(('NA', '=~')", false},        // arguments after a second "(" are not read
      {"VEX_checkGeo_Continent('NA', '==')", false},
      {"VEX_checkGeo_Continent('NA', '!=')", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.limitation), c.want) << c.limitation;
}

TEST(Engine, EvaluationStopsEarly) {
  // The three terms carry different data so that each leaves its own line in the trace. The
  // visitor's country is USA, so only B_true holds.
  const std::string A_false = "VEX_checkGeo_Country('A', '=~')";
  const std::string B_true = "VEX_checkGeo_Country('USA', '=~')";
  const std::string C = "VEX_checkGeo_Country('C', '=~')";
  bool result = true;
  // In A and B or C, B is not evaluated when A is false.
  EXPECT_EQ(traceOf(A_false + " and " + B_true + " or " + C, result), "country A =~ USA\n");
  // One line also shows the grouping: " or " binds tighter, giving A and (B or C). Read as (A and
  // B) or C, the failure of A would still leave C to be tried, and a second line would appear.
  EXPECT_FALSE(result);
  // C is not evaluated when B is true.
  EXPECT_EQ(traceOf(B_true + " and " + B_true + " or " + C, result), "country USA =~ USA\ncountry USA =~ USA\n");
  EXPECT_TRUE(result);
  // The first group passes, so the second is tried in full: A fails, then C fails, and three lines
  // appear in the order of the string.
  EXPECT_EQ(traceOf(B_true + " and " + A_false + " or " + C, result),
            "country USA =~ USA\ncountry A =~ USA\ncountry C =~ USA\n");
  EXPECT_FALSE(result);
  // An empty group ends the evaluation before the groups after it.
  EXPECT_EQ(traceOf(B_true + " and  and " + B_true, result), "country USA =~ USA\n");
  EXPECT_FALSE(result);
}

TEST(Engine, TheTableHoldsEightyMethodsOf28Tests) {
  // A null entry is a known name whose term passes without a test; a name absent from the table
  // makes its term false. Adding or dropping a method means changing the counts here, and a new
  // testing method also needs a row in EachMethodAcceptsExactlyItsOperators.
  const auto& methods = dl::Methods();
  EXPECT_EQ(methods.size(), 80u);
  size_t tests = 0;
  for (const auto& [name, method] : methods) {
    EXPECT_EQ(name.substr(0, 9), "VEX_check") << name;
    if (method) ++tests;
  }
  EXPECT_EQ(tests, 28u);
  EXPECT_TRUE(methods.contains("VEX_checkClient_useryob"));
  EXPECT_EQ(methods.at("VEX_checkClient_ConnectionType"), nullptr);
  EXPECT_NE(methods.at("VEX_checkGeo_ConnectionType"), nullptr);
}

TEST(Engine, PassThroughMethodsPassWithAnyArguments) {
  // Unknown operators and empty texts must be accepted as long as there are two arguments. In
  // ('a,b', 'zz') the quoted comma must not split the first argument in two.
  const char* args[] = {"('', '')", "('x', '==')", "('a,b', 'zz')", "('', '=~')", "('\"', '')"};
  dl::DeliverLimitStruct empty;
  for (const auto& [name, method] : dl::Methods()) {
    if (method) continue;
    for (const char* a : args) {
      const std::string term = std::string(name) + a;
      EXPECT_TRUE(check(term)) << term;
      EXPECT_TRUE(dl::CheckAclsFor(term, empty)) << term;
    }
    // The number of arguments still counts for these methods: one argument fails, although no test
    // would read it.
    EXPECT_FALSE(check(std::string(name) + "('only one')")) << name;
  }
}

TEST(Engine, TestingMethods) {
  // Some checks compare a code and not the field's text: Chrome is known as GC and Windows as w7,
  // so the plain names fail. Data with a "|" has two parts, as in 'Chrome|91' with lt, where the
  // visitor's 90.0.0 is below 91 and the term holds.
  struct {
    const char* term;
    bool want;
  } cases[] = {
      {"VEX_checkClient_Browser('GC', '=~')", true},
      {"VEX_checkClient_Browser('Chrome', '=~')", false},
      {"VEX_checkClient_Browser('gc', '=~')", false},
      {"VEX_checkClient_Browser('FX,SF', '!~')", true},
      {"VEX_checkClient_Browser('GC', '==')", false},
      {"VEX_checkClient_BrowserVersion('Chrome|90', '==')", true},
      {"VEX_checkClient_BrowserVersion('Chrome|90', '!=')", false},
      {"VEX_checkClient_BrowserVersion('Chrome|91', 'lt')", true},
      {"VEX_checkClient_BrowserVersion('Chrome|0', 'nn')", true},
      {"VEX_checkClient_Domain('', '==')", true},
      {"VEX_checkClient_Ip('203.0.113.7', '==')", true},
      {"VEX_checkClient_Ip('203.0.113.7', '!=')", false},
      {"VEX_checkClient_Language('en', '=~')", false},
      {"VEX_checkClient_Language('en,', '=~')", true},
      {"VEX_checkClient_Language('en', '!~')", true},
      {"VEX_checkClient_Os('w7', '=~')", true},
      {"VEX_checkClient_Os('Windows', '=~')", false},
      {"VEX_checkClient_OsVersion('Windows|10', '==')", true},
      {"VEX_checkClient_OsVersion('Windows|10', 'gt')", false},
      {"VEX_checkClient_Useragent('chrome/90', '=~')", true},
      {"VEX_checkClient_Useragent('Win64', '=x')", true},
      {"VEX_checkGeo_City('USA|new york', '==')", true},
      {"VEX_checkGeo_City('CAN|Toronto', '!=')", true},
      {"VEX_checkGeo_ConnectionType('cable', '!~')", true},
      {"VEX_checkGeo_Continent('EU,AS', '!~')", true},
      {"VEX_checkGeo_Latlong('40,41,-75,-74', '==')", true},
      {"VEX_checkGeo_Latlong('40,41,-75,-74', '=~')", false},
      {"VEX_checkGeo_Organisation('', '=~')", true},
      {"VEX_checkGeo_Postalcode('', '==')", true},
      {"VEX_checkGeo_Subdivision1('USA|', '=~')", true},
      {"VEX_checkGeo_Subdivision1('USA|NY', '=~')", false},
      {"VEX_checkGeo_Subdivision2('USA|NY', '=~')", true},
      {"VEX_checkGeo_UsMetro('501', '=~')", false},
      {"VEX_checkSite_Hostnamelist('a:1:{s:12:\"news.example\";i:1;}', '=~')", true},
      {"VEX_checkSite_Registerabledomainlist('a:1:{i:0;s:12:\"news.example\";}', '=~')", false},
      {"VEX_checkSite_Pageurl('/sport', '=~')", true},
      {"VEX_checkSite_Referingpage('search.example', '=~')", true},
      {"VEX_checkSite_Source('APP1', '==')", true},
      {"VEX_checkSite_Variable('id|1', '==')", false},  // no request: the parameter is empty
      {"VEX_checkSite_Variable('id|', '==')", true},
      {"VEX_checkTime_Date('19700101', '>')", true},
      {"VEX_checkTime_Date('19700101', '=~')", false},
      {"VEX_checkTime_Day('0,1,2,3,4,5,6', '=~')", true},
      {"VEX_checkTime_Hour('0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23', '=~')", true},
  };
  for (const auto& c : cases) {
    testsupport::CaptureStdout();
    const bool got = check(c.term);
    testsupport::CapturedStdout();
    EXPECT_EQ(got, c.want) << c.term;
  }
}

// Each testing method with the operators it accepts and data that concerns the
// visitor: every other operator is false, and each accepted operator is the
// negation of its partner, so a misrouted or missing operator shows.
TEST(Engine, EachMethodAcceptsExactlyItsOperators) {
  const std::vector<std::string> list = {"=~", "!~"};
  const std::vector<std::string> text = {"==", "!=", "=x", "!x", "=~", "!~"};
  const std::vector<std::string> version = {"==", "!=", "lt", "le", "gt", "ge", "nn"};
  const std::vector<std::string> equality = {"==", "!="};
  const std::vector<std::string> variable = {"==", "!=", "=x", "!x", "=~", "!~", "lt", "le", "gt", "ge"};
  const std::vector<std::string> date = {"<", ">", "<=", ">=", "==", "!="};
  // The data must be complete and concern the visitor, because otherwise both operators of a pair
  // can be false and the negation test fails: Latlong with three bounds refuses "==" and "!="
  // alike. The Day and Hour rows list every day and hour, and the Date row lies far back, so the
  // clock cannot flip a verdict between two calls.
  struct {
    const char* name;
    const char* data;
    const std::vector<std::string>& ops;
  } cases[] = {
      {"VEX_checkClient_Browser", "GC", list},
      {"VEX_checkClient_BrowserVersion", "Chrome|90", version},
      {"VEX_checkClient_Domain", "", text},
      {"VEX_checkClient_Ip", "203.0.113.7", equality},
      {"VEX_checkClient_Language", "en", list},
      {"VEX_checkClient_Os", "w7", list},
      {"VEX_checkClient_OsVersion", "Windows|10", version},
      {"VEX_checkClient_Useragent", "Chrome", text},
      {"VEX_checkClient_Segment", "no-such-segment", list},
      {"VEX_checkGeo_City", "USA|New York", text},
      {"VEX_checkGeo_ConnectionType", "cable", list},
      {"VEX_checkGeo_Continent", "NA", list},
      {"VEX_checkGeo_Country", "USA", list},
      {"VEX_checkGeo_Latlong", "40,41,-75,-74", equality},
      {"VEX_checkGeo_Organisation", "", text},
      {"VEX_checkGeo_Postalcode", "", text},
      {"VEX_checkGeo_Subdivision1", "USA|", list},
      {"VEX_checkGeo_Subdivision2", "USA|NY", list},
      {"VEX_checkGeo_UsMetro", "501", list},
      {"VEX_checkSite_Hostnamelist", "a:1:{s:12:\"news.example\";i:1;}", list},
      {"VEX_checkSite_Pageurl", "sport", text},
      {"VEX_checkSite_Referingpage", "search", text},
      {"VEX_checkSite_Registerabledomainlist", "a:1:{s:12:\"news.example\";i:1;}", list},
      {"VEX_checkSite_Source", "app1", text},
      {"VEX_checkSite_Variable", "id|1", variable},
      {"VEX_checkTime_Date", "19700101", date},
      {"VEX_checkTime_Day", "0,1,2,3,4,5,6", list},
      {"VEX_checkTime_Hour", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23", list},
  };
  // Besides the operators in use, this holds near misses that must be refused, such as a single
  // character, a reversed pair, capitals and a third "=". The blank in "=~ " shows that blanks
  // inside the quotes belong to the operator.
  const std::vector<std::string> everyOp = {"==", "!=", "=x", "!x", "=~", "!~", "lt", "le", "gt", "ge", "nn", "<",
                                            ">",  "<=", ">=", "",   "=",  "!",  "~",  "~=", "x=", "EQ", "===", "=~ "};
  // Every accepted operator except nn needs an entry, as at() below throws for a missing key.
  const std::map<std::string, std::string> partner = {
      {"==", "!="}, {"!=", "=="}, {"=x", "!x"}, {"!x", "=x"}, {"=~", "!~"}, {"!~", "=~"}, {"lt", "ge"},
      {"ge", "lt"}, {"le", "gt"}, {"gt", "le"}, {"<", ">="},  {">=", "<"},  {">", "<="},  {"<=", ">"}};
  const auto term = [](const char* name, const char* data, const std::string& op) {
    return std::string(name) + "('" + data + "', '" + op + "')";
  };
  // A set, so a method listed twice counts once and cannot hide a missing one in the final count.
  std::set<std::string> methods;
  testsupport::CaptureStdout();
  for (const auto& c : cases) {
    ASSERT_NE(dl::Methods().at(c.name), nullptr) << c.name;
    methods.insert(c.name);
    for (const std::string& op : everyOp) {
      const bool accepted = std::find(c.ops.begin(), c.ops.end(), op) != c.ops.end();
      const bool got = check(term(c.name, c.data, op));
      if (!accepted) {
        EXPECT_FALSE(got) << c.name << " " << op;
      } else if (op == "nn") {
        EXPECT_TRUE(got) << c.name << " " << op;
      } else {
        // Comparing two verdicts spares the table an expected value for each operator. For 90.0.0
        // against 90, lt is false and ge is true; were lt handled as le, both would be true and
        // the test would fail.
        EXPECT_NE(got, check(term(c.name, c.data, partner.at(op)))) << c.name << " " << op;
      }
    }
  }
  testsupport::CapturedStdout();
  EXPECT_EQ(methods.size(), 28u);
}

TEST(Engine, RequestValuesReachTheChecks) {
  platform::HttpRequest r;
  r.raw_query = "zoneid=5&sect=Sport&age=21";
  r.headers = {{"Cookie", "dmp=u3; other=1"}};
  dl::DeliverLimitStruct d = visitor();
  // The record only points at the request, so r has to outlive every check made with d.
  d.R = &r;
  // The parameter stands on the left of the comparison, so 21 gt 18 holds below. Sport equals
  // sport because letter case is ignored, and a missing parameter reads as empty text, which is
  // not x.
  EXPECT_TRUE(check("VEX_checkSite_Variable('sect|sport', '==')", d));
  EXPECT_TRUE(check("VEX_checkSite_Variable('age|18', 'gt')", d));
  EXPECT_FALSE(check("VEX_checkSite_Variable('missing|x', '==')", d));
  EXPECT_EQ(dl::CookieValue(r, "dmp"), "u3");
  EXPECT_EQ(dl::CookieValue(r, ""), "");
  EXPECT_EQ(dl::CookieValue(r, "none"), "");
}

TEST(Engine, HostileStringsEndQuicklyAndQuietly) {
  // Positions matter: the last two lines of the test read inputs[3] and inputs[4], so new inputs
  // belong after those two.
  std::vector<std::string> inputs;
  inputs.push_back(std::string(200000, '('));
  inputs.push_back(std::string(200000, '\''));
  inputs.push_back(std::string(200000, ')'));
  std::string many;
  // 5000 failing alternatives come before the one that holds, so every term has to be evaluated to
  // reach true.
  for (int i = 0; i < 5000; ++i) many += "VEX_checkGeo_Continent('EU', '=~') or ";
  inputs.push_back(many + "VEX_checkGeo_Continent('NA', '=~')");
  std::string groups;
  for (int i = 0; i < 5000; ++i) groups += "VEX_checkClient_Gender('', '') and ";
  inputs.push_back(groups + "VEX_checkGeo_Continent('NA', '=~')");
  inputs.push_back("VEX_checkClient_Useragent('" + std::string(50000, '(') + "', '=x')");
  // Nested counts multiply: 1000 times 1000 times 1000 asks for a thousand million copies of a.
  inputs.push_back("VEX_checkClient_Useragent('a{1000}{1000}{1000}', '=x')");
  inputs.push_back("VEX_checkClient_Useragent('(((((((((((', '=x')");
  inputs.push_back("VEX_checkSite_Variable('x|99999999999999999999999999', 'lt')");
  inputs.push_back("VEX_checkGeo_Latlong('1e999,-1e999,nan,inf', '==')");
  inputs.push_back("VEX_checkSite_Hostnamelist('a:999999999:{', '=~')");
  inputs.push_back("VEX_checkClient_BrowserVersion('Chrome|" + std::string(100000, '9') + "', 'lt')");
  // The length is passed explicitly because a string made from the bare literal would stop at the
  // zero byte after N.
  inputs.push_back(std::string("VEX_checkGeo_Continent('N\0A', '=~')", 36));
  std::string nested;
  // Opens 100000 arrays inside one another and closes none; a reader that calls itself for each
  // level would go that deep.
  for (int i = 0; i < 100000; ++i) nested += "a:1:{i:0;";
  inputs.push_back("VEX_checkSite_Hostnamelist('" + nested + "', '=~')");
  inputs.push_back("VEX_checkClient_Segment('" + std::string(100000, '7') + "', '=~')");
  std::string ids;
  for (int i = 0; i < 5000; ++i) ids.append("x").append(std::to_string(i)).append(",");
  inputs.push_back("VEX_checkClient_Segment('" + ids + "', '!~')");
  const auto start = std::chrono::steady_clock::now();
  testsupport::CaptureStdout();
  for (const std::string& s : inputs) check(s);
  testsupport::CapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(check(inputs[3]));
  EXPECT_TRUE(check(inputs[4]));
}

TEST(Engine, RecordTakesEachProfileFieldOfItsName) {
  platform::HttpRequest r;
  // Each text field of the profile is filled with its own name, so a value copied from the wrong
  // field shows up as a foreign name in the record.
  adDelivery::structure::GlobalVariables g;
  g.R = &r;
  platform::ForEachField(g, [](const auto& ref, auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) value = ref.name;
  });
  const dl::DeliverLimitStruct d = dl::NewDeliverLimitStruct(std::move(g));
  EXPECT_EQ(d.R, &r);
  size_t texts = 0;
  platform::ForEachField(d, [&](const auto& ref, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      EXPECT_EQ(value, ref.name);
      ++texts;
    }
  });
  // Without the count the test would also pass if no text field were visited. It has to be raised
  // with each text field added to the record.
  EXPECT_EQ(texts, 27u);
}

TEST(Engine, CheckAclsPassesBannersWithoutLimitation) {
  platform::HttpRequest r;
  adDelivery::structure::ZoneDetails zone;
  EXPECT_TRUE(dl::CheckAcls("", zone, r));
  EXPECT_TRUE(dl::CheckAcls("true", zone, r));
}

// A request for "/ajs" with this query from a page of news.example.
platform::HttpRequest newsRequest(const std::string& query) {
  platform::HttpRequest r;
  r.method = "GET";
  r.target = "/ajs?" + query;
  r.path = r.raw_path = "/ajs";
  r.raw_query = query;
  r.proto = "HTTP/1.1";
  r.host = "news.example";
  r.remote_addr = "127.0.0.1:5000";
  r.headers = {{"Host", "news.example"}};
  return r;
}

TEST(Engine, CheckAclsReadsTheRequest) {
  // app1 occurs only in the loc parameter, so the Source term below can hold only if the record
  // takes its source from there.
  const platform::HttpRequest r = newsRequest("zoneid=5&sect=Sport&loc=app1");
  adDelivery::structure::ZoneDetails zone;
  testsupport::CaptureStdout();
  EXPECT_TRUE(dl::CheckAcls("VEX_checkSite_Variable('sect|sport', '==')", zone, r));
  EXPECT_FALSE(dl::CheckAcls("VEX_checkSite_Variable('sect|news', '==')", zone, r));
  EXPECT_TRUE(dl::CheckAcls("VEX_checkSite_Source('app1', '==') and VEX_checkTime_Date('19700101', '>')", zone, r));
  testsupport::CapturedStdout();
}

// A limitation checked again in a request gives the verdict and writes the
// lines of a check made afresh: the profile's trace, then what the check of
// each term writes, whether its verdict was kept (terms of the request
// alone) or not (the clock's).
TEST(Engine, EveryCheckOfARequestWritesWhatAFreshCheckWrites) {
  const platform::HttpRequest r = newsRequest("zoneid=5&sect=Sport");
  const std::string country = "VEX_checkGeo_Country('GBR,FRA', '=~')";
  const std::string either = "VEX_checkGeo_Country('USA', '=~') or VEX_checkSite_Variable('sect|sport', '==')";
  const std::string clock = "VEX_checkTime_Date('19700101', '>') and VEX_checkGeo_Country('GBR', '!~')";
  // The order asks for country right after itself and again at the end, and for the other two
  // twice each with checks in between, so a kept verdict is used both at once and later.
  const std::string sequence[] = {country, either, country, clock, either, clock, country};
  testsupport::CaptureStdout();
  const dl::DeliverLimitStruct d = dl::NewDeliverLimitStruct(adDelivery::globalvariables::SetAllGrobalVariables(r));
  dl::RequestChecks checks(r);
  checks.Check(country);  // the first check builds the profile
  testsupport::CapturedStdout();
  for (const std::string& limitation : sequence) {
    SCOPED_TRACE(limitation);
    testsupport::CaptureStdout();
    const bool got = checks.Check(limitation);
    const std::string gotLines = testsupport::CapturedStdout();
    testsupport::CaptureStdout();
    // The expected lines are put together in the order a check prints them: the profile's trace,
    // then the terms. Swapping the two calls would make the texts differ.
    adDelivery::globalvariables::TraceProfile(r);
    const bool want = dl::CheckAclsFor(limitation, d);
    const std::string wantLines = testsupport::CapturedStdout();
    EXPECT_EQ(got, want);
    EXPECT_EQ(gotLines, wantLines);
    // Two empty texts would be equal as well, so a country line has to be there. Each of the three
    // limitations reaches a Country term: in clock, the date in 1970 has passed, so the second
    // group is tried.
    EXPECT_NE(wantLines.find("country "), std::string::npos) << wantLines;
  }
}

}  // namespace
