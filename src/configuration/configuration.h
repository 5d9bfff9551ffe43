// Settings. Every setting is an environment variable named section, "_", key,
// loaded at start from configuration.env and read at the point of use. The
// environment is written only during start-up, so reading is safe from any
// thread afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace configuration {

// The value of the environment variable section + "_" + key; "" when unset.
std::string GetConfig(std::string_view key, std::string_view section);
// The 14 database settings keyed by name (type, host, socket, port, ...).
std::map<std::string, std::string> GetDatabaseConfig();
// Loads a settings file into the environment; variables already set keep their value.
// The error says why, naming the file in full: kNotFound "no file NAME in DIR" when it
// is missing, kInvalid "PATH, line N: " and what is wrong there when it is malformed,
// else the call that failed on it and the system's reason.
platform::Error LoadSettingsFile(const std::string& path);
// Resolves the base directory from ZPPATH, else HOME + "/zp", else "".
void ResolveBaseDirectory();
// The base directory resolved at start (log file, segment files).
const std::string& BaseDirectory();

}  // namespace configuration
