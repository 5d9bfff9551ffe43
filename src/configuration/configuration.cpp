// Loading configuration.env into the environment (what is set already wins), and
// the readers of settings and of the base directory.
#include "configuration/configuration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/dotenv.h"

namespace configuration {

namespace {
std::string baseDirectory;  // written once at start, read-only afterwards
}

std::string GetConfig(std::string_view key, std::string_view section) {
  std::string name;
  name.reserve(section.size() + 1 + key.size());
  name.append(section).append("_").append(key);
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::map<std::string, std::string> GetDatabaseConfig() {
  static const char* const kNames[] = {"type",     "host", "socket",   "port", "username",
                                       "password", "name", "persistent", "mysql4_compatibility",
                                       "protocol", "compress", "ssl",  "capath", "ca"};
  std::map<std::string, std::string> out;
  for (const char* n : kNames) out[n] = GetConfig(n, "database");
  return out;
}

platform::Error LoadSettingsFile(const std::string& path) {
  // The causes name the file in full: the server reads it from its working
  // directory, which the operator who started it may not know.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  const std::string shown = ec ? path : full.string();
  // Read with the system's own calls: a stream reading a directory or a
  // failing disk would give an empty file, which loads as no settings at all.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    return platform::Error(platform::Error::kNotFound,
                           "no file " + full.filename().string() + " in " + full.parent_path().string());
  }
  if (fd < 0) return platform::Error("open " + shown + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return platform::Error("read " + shown + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (platform::Error err = platform::ParseDotenv(text, pairs)) {
    return platform::Error(platform::Error::kInvalid, shown + ", " + err.Text());
  }
  // A later line of the file overrides an earlier one; the environment as it
  // was before loading overrides both.
  std::map<std::string, std::string> file;
  for (const auto& [name, value] : pairs) file[name] = value;
  for (const auto& [name, value] : file) {
    if (std::getenv(name.c_str()) == nullptr) ::setenv(name.c_str(), value.c_str(), 1);
  }
  return platform::Error();
}

void ResolveBaseDirectory() {
  const char* zp = std::getenv("ZPPATH");
  if (zp && *zp) {
    baseDirectory = zp;
    return;
  }
  const char* home = std::getenv("HOME");
  baseDirectory = (home && *home) ? std::string(home) + "/zp" : std::string();
}

const std::string& BaseDirectory() { return baseDirectory; }

}  // namespace configuration
