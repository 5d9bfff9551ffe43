// The prepared statements a connection keeps.
#include "db/statements.h"

namespace db {

MYSQL_STMT* Statements::take(std::string_view text) {
  for (size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].first != text) continue;
    MYSQL_STMT* st = kept_[i].second;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    return st;
  }
  return nullptr;
}

void Statements::put(std::string_view text, MYSQL_STMT* st, Io& io) {
  kept_.emplace_back(std::string(text), st);
  if (kept_.size() <= kLimit) return;
  MYSQL_STMT* oldest = kept_.front().second;
  kept_.erase(kept_.begin());
  SSP_DB_CALL(io, my_bool, mysql_stmt_close, oldest);
}

void Statements::freeAfterClose() {
  for (auto& k : kept_) mysql_stmt_close(k.second);
  kept_.clear();
}

}  // namespace db
