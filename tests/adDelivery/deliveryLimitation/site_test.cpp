/*
 * Calls the site checks directly: host and domain lists stored as a serialised array, page,
 * referrer and source texts, and request parameters. Each check takes the limitation's data, an
 * operator and the visitor's value, and an operator it does not accept gives false.
 */
#include "adDelivery/deliveryLimitation/site/site.h"

#include <gtest/gtest.h>

namespace s = adDelivery::deliveryLimitation::site;

namespace {

TEST(Site, HostAndDomainListsReadTheArrayKeys) {
  // The keys here are 0, 1 and 2 and the hosts are values, so the text 1 is found and a.example is
  // not. In byName the hosts are the keys, and the values 1 and 7 play no part.
  const char* byIndex = "a:3:{i:0;s:9:\"a.example\";i:1;s:9:\"b.example\";i:2;s:9:\"c.example\";}";
  const char* byName = "a:2:{s:9:\"a.example\";s:1:\"1\";s:9:\"b.example\";i:7;}";
  struct {
    const char *data, *op, *value;
    bool want;
  } cases[] = {
      {byIndex, "=~", "a.example", false},
      {byIndex, "=~", "1", true},
      {byIndex, "!~", "a.example", true},
      {byName, "=~", "a.example", true},
      {byName, "=~", "A.example", false},
      {byName, "!~", "b.example", false},
      {byName, "=~", "1", false},
      {byName, "==", "a.example", false},
      {"not serialised", "=~", "", false},
      {"not serialised", "!~", "a.example", true},
      {"s:9:\"a.example\";", "=~", "a.example", false},  // not an array
      {"a:2:{s:9:\"a.example\";i:1;", "=~", "a.example", false},  // cut short
      {"", "=~", "", false},
  };
  for (const auto& c : cases) {
    // Both checks must agree on every row. Data that cannot be read as a whole array yields no
    // keys: =~ is false even for empty text, and !~ is true.
    EXPECT_EQ(s::Hostnamelist(c.data, c.op, c.value), c.want) << c.data << " " << c.op << " " << c.value;
    EXPECT_EQ(s::Registerabledomainlist(c.data, c.op, c.value), c.want) << c.data << " " << c.op;
  }
}

TEST(Site, TextTests) {
  EXPECT_TRUE(s::Pageurl("example.com/news", "=~", "https://EXAMPLE.com/news/1"));
  EXPECT_TRUE(s::Pageurl("^https://", "=x", "https://example.com/"));
  EXPECT_TRUE(s::Referingpage("", "==", ""));
  EXPECT_FALSE(s::Referingpage("google", "=~", ""));
  EXPECT_TRUE(s::Source("app1", "==", "APP1"));
  EXPECT_FALSE(s::Source("app1", "=", "app1"));
}

TEST(Site, Variable) {
  // The value stands on the left and the target after the "|" on the right: 17 lt 18 holds.
  // "age|-1" with gt and no value holds too, as empty text reads 0.
  struct {
    const char *data, *op, *value;
    bool want;
  } cases[] = {
      {"sect|Sport", "==", "sport", true},  {"sect|Sport", "!=", "sport", false},
      {"sect|Sport", "!=", "news", true},   {"sect|po", "=~", "SPORT", true},
      {"sect|po", "!~", "SPORT", false},    {"sect|^sp", "=x", "sport", true},
      {"sect|^sp", "!x", "sport", false},   {"sect|a[", "!x", "a[", true},
      {"age|18", "lt", "17", true},         {"age|18", "lt", "18", false},
      {"age|18", "le", "18", true},         {"age|18", "gt", "19", true},
      {"age|18", "ge", "18", true},         {"age|18", "ge", "abc", false},  // no integer reads 0
      {"age|-1", "gt", "", true},           {"sect|", "==", "", true},       // absent parameter
      {"sect|x|y", "==", "x", true},        {"sect|x", "eq", "x", false},
      {"sect|x", "=", "x", false},          {"sect", "==", "", false},       // no target
  };
  for (const auto& c : cases) EXPECT_EQ(s::Variable(c.data, c.op, c.value), c.want) << c.data << " " << c.op;
  // The name is what stands before the first "|", or the whole data when there is none.
  EXPECT_EQ(s::VariableName("sect|Sport"), "sect");
  EXPECT_EQ(s::VariableName("sect"), "sect");
  EXPECT_EQ(s::VariableName("|x"), "");
}

}  // namespace
