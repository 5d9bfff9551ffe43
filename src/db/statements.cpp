// The prepared statements a connection keeps.
#include "db/statements.h"

namespace db {

Statements::~Statements() {
  // The connection is closed by now: the library then frees a handle
  // without a word to the server.
  for (auto& k : kept_) mysql_stmt_close(k.second);
}

MYSQL_STMT* Statements::find(std::string_view text) {
  for (size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].first != text) continue;
    auto found = std::move(kept_[i]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    kept_.push_back(std::move(found));
    return kept_.back().second;
  }
  return nullptr;
}

MYSQL_STMT* Statements::keep(std::string_view text, MYSQL_STMT* stmt) {
  MYSQL_STMT* out = nullptr;
  if (kept_.size() >= kLimit) {
    out = kept_.front().second;
    kept_.erase(kept_.begin());
  }
  kept_.emplace_back(std::string(text), stmt);
  return out;
}

MYSQL_STMT* Statements::forget(std::string_view text) {
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].first != text) continue;
    MYSQL_STMT* out = kept_[i].second;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    return out;
  }
  return nullptr;
}

}  // namespace db
