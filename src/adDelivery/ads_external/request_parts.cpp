// The readers of comma lists and PHP arrays that the request builders share;
// pmpOf and the protocol list live in imp.cpp beside their impressions.
#include "adDelivery/ads_external/request_parts.h"

#include "adDelivery/deliveryLimitation/validation/validation.h"

namespace adDelivery::ads_external {

std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : deliveryLimitation::validation::Split(text, ",")) out.emplace_back(piece);
  return out;
}

platform::PhpValue phpArray(std::string_view text) {
  platform::PhpValue v;
  if (text.empty() || platform::PhpUnserialize(text, v) || v.kind != platform::PhpValue::Kind::Array) {
    return platform::PhpValue();
  }
  return v;
}

std::string phpText(const platform::PhpValue& array, std::string_view key) {
  const platform::PhpValue* v = array.Find(key);
  return v ? v->Text() : std::string();
}

}  // namespace adDelivery::ads_external
