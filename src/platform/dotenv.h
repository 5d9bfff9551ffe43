// Reader of KEY=value settings files (the common dotenv grammar): one setting
// a line as NAME=value or NAME: value; blank lines skipped; "#" outside quotes
// starts a comment that runs to the end of the line; a leading "export " ignored; single-quoted values literal;
// double-quoted values with backslash escapes expanded; ${NAME} and $NAME,
// NAME of capital letters, digits and "_" only, expanded (outside single
// quotes) from earlier lines of the file, else from the process environment,
// a backslash before "$" keeping it literal; a "$" before any other name
// stays as written. A line
// with neither "=" nor ":", or a value longer than 64 KiB once expanded,
// makes the file malformed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// Parses settings text into (name, value) pairs in file order; for a malformed file an
// Invalid error, "line N: " and what is wrong there.
Error ParseDotenv(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace platform
