// The prepared statements kept on one connection. Internal to the database
// directory.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/io.h"

namespace db {

// Kept so that a statement run again is not parsed again: the server then
// answers it markedly faster than the same statement as text. Few are kept,
// the most recently used last, since each holds memory in the server, whose
// limit on them is shared by all its clients.
class Statements {
 public:
  Statements() = default;
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // The kept statement of that text, now the caller's; null when none.
  MYSQL_STMT* take(std::string_view text);
  // Keeps st for its text; the least recently used past the limit is closed.
  void put(std::string_view text, MYSQL_STMT* st, Io& io);
  // Frees them all once their connection is closed, which also ended them in
  // the server.
  void freeAfterClose();

 private:
  static constexpr size_t kLimit = 8;
  std::vector<std::pair<std::string, MYSQL_STMT*>> kept_;
};

}  // namespace db
