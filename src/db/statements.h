// The prepared statements kept on one connection. Internal to the database
// directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// The statements prepared by name in the server for one connection
// (PREPARE name FROM ..., then EXECUTE name USING ...), kept so that a
// statement run again is not parsed again: the server then answers it
// markedly faster than the same statement as text. They end with their
// connection. Few are kept, the most recently used last, since each holds
// memory in the server, whose limit on them is shared by all its clients.
class Statements {
 public:
  Statements() = default;
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // The name a statement is prepared under, and whether it is prepared
  // already.
  struct Named {
    std::string name;
    bool prepared;
  };
  // The name of the statement of that text; a text not kept is given the
  // name of the least recently used one past the limit, which preparing it
  // under that name replaces in the server.
  Named name(std::string_view text);
  // Forgets the statement of that text: it is not prepared any more.
  void forget(std::string_view text);

 private:
  static constexpr size_t kLimit = 8;
  // The texts kept, the most recently used last, each with the number of its name.
  std::vector<std::pair<std::string, size_t>> named_;
};

}  // namespace db
