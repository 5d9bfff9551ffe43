// The site checks that need more than the text test: the key lists of a
// PHP-serialised array and the request-variable test.
#include "adDelivery/deliveryLimitation/site/site.h"

#include <string>
#include <vector>

#include "adDelivery/deliveryLimitation/validation/validation.h"
#include "platform/phpserial.h"

namespace adDelivery::deliveryLimitation::site {

namespace {

// The keys of a PHP-serialised array as texts; empty when the data is not a whole array.
std::vector<std::string> arrayKeys(std::string_view data) {
  platform::PhpValue v;
  if (platform::PhpUnserialize(data, v) || v.kind != platform::PhpValue::Kind::Array) return {};
  std::vector<std::string> keys;
  keys.reserve(v.items.size());
  for (const auto& [key, value] : v.items) keys.push_back(key.Text());
  return keys;
}

}  // namespace

bool KeyListTest(std::string_view limitation, std::string_view op, std::string_view value) {
  if (op != "=~" && op != "!~") return false;
  const bool listed = validation::CheckRealArrayValueMatch(arrayKeys(limitation), value);
  return op == "=~" ? listed : !listed;
}

std::string_view VariableName(std::string_view limitation) { return limitation.substr(0, limitation.find('|')); }

bool Variable(std::string_view limitation, std::string_view op, std::string_view value) {
  const std::vector<std::string_view> pieces = validation::Split(limitation, "|");
  // The companion application always writes "name|target"; without a target there is nothing to compare.
  if (pieces.size() < 2) return false;
  const std::string_view target = pieces[1];
  if (op == "lt") return validation::CheckStringintLess(value, target);
  if (op == "le") return validation::CheckStringintLessEq(value, target);
  if (op == "gt") return validation::CheckStringintGra(value, target);
  if (op == "ge") return validation::CheckStringintGraEq(value, target);
  return validation::TextTest(target, op, value);
}

}  // namespace adDelivery::deliveryLimitation::site
