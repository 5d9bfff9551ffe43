// The prepared statements kept on one connection. Internal to the database
// directory.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// The statements prepared in the server for one connection, each as the
// client library's handle, kept so that a statement run again is not parsed
// again: the server then answers it markedly faster than the same statement
// as text, and its rows come in the binary protocol, which costs both sides
// less than text. Few are kept, the most recently used last, since each
// holds memory in the server, whose limit on them is shared by all its
// clients. A handle left when its connection has closed is only freed.
class Statements {
 public:
  Statements() = default;
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;
  ~Statements();

  // The kept handle of the statement of that text, made the most recently
  // used; null when none is kept.
  MYSQL_STMT* find(std::string_view text);
  // Keeps a handle prepared with that text; returns the least recently used
  // one past the limit, no longer kept, for the caller to close (null when
  // none is).
  MYSQL_STMT* keep(std::string_view text, MYSQL_STMT* stmt);
  // Forgets the statement of that text; returns its handle, no longer kept,
  // for the caller to close (null when none was kept).
  MYSQL_STMT* forget(std::string_view text);

 private:
  static constexpr size_t kLimit = 8;
  // The texts kept, the most recently used last, each with its handle.
  std::vector<std::pair<std::string, MYSQL_STMT*>> kept_;
};

}  // namespace db
