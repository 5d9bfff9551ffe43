// The prepared statements a connection keeps.
#include "db/statements.h"

#include <algorithm>

namespace db {

Statements::Named Statements::name(std::string_view text) {
  bool prepared = false;
  size_t number = 0;
  for (size_t i = named_.size(); i-- > 0;) {
    if (named_[i].first != text) continue;
    prepared = true;
    number = named_[i].second;
    named_.erase(named_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  if (!prepared && named_.size() >= kLimit) {
    number = named_.front().second;
    named_.erase(named_.begin());
  } else if (!prepared) {
    // The lowest number no kept text has.
    for (number = 0; std::any_of(named_.begin(), named_.end(), [&](const auto& n) { return n.second == number; });)
      ++number;
  }
  named_.emplace_back(std::string(text), number);
  return Named{"ssp_" + std::to_string(number), prepared};
}

void Statements::forget(std::string_view text) {
  std::erase_if(named_, [&](const auto& n) { return n.first == text; });
}

}  // namespace db
