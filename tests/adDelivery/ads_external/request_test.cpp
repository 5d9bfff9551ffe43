#include "adDelivery/ads_external/request.h"

#include <gtest/gtest.h>

namespace {

using namespace adDelivery::ads_external;

TEST(StringToIntArr, Table) {
  struct Case {
    const char* in;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"1,2,3", {1, 2, 3}}, {"", {0}},         {"1, 2", {1, 0}},         {" 2", {0}},
      {"2.5,x", {0, 0}},    {",", {0, 0}},     {"-4,+5", {-4, 5}},       {"7,,8", {7, 0, 8}},
      {"99999999999999999999", {INT64_MAX}},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToIntArr(c.in), c.want) << c.in;
}

}  // namespace
