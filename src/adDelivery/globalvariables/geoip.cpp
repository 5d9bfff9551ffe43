// GeoIP2 City look-ups: the database file kept open while unchanged, read anew when it changes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "adDelivery/globalvariables/globalvariables.h"
#include "configuration/configuration.h"
#include "platform/fiber.h"
#include "platform/filestate.h"

namespace adDelivery::globalvariables {

namespace {

// One opened database: a private copy of the file, which nothing done to the
// file can change, so no look-up ever reads a page that went away under it.
// Closed when the last lookup holding it is done.
struct openDatabase {
  MMDB_s mmdb{};

  ~openDatabase() { MMDB_close(&mmdb); }
};

// How long the file's state, once looked at, is taken as it was: a replaced
// file is seen within this time, and a busy server looks at it once per such
// interval rather than at every look-up.
constexpr std::chrono::steady_clock::duration kRecheck = std::chrono::seconds(1);
// How long the request that makes a look waits for it on the blocking pool.
// A look that takes longer goes on for the requests after it, and this one
// goes on with what the others have meanwhile: the database as it was, or
// none while the first look at a path is under way.
constexpr std::chrono::steady_clock::duration kLookWait = std::chrono::seconds(1);

using dbResult = platform::Result<std::shared_ptr<const openDatabase>>;

// The file as last looked at. Holds for the path it names until checked + kRecheck.
struct lookedAt {
  std::string path;
  std::chrono::steady_clock::time_point checked;
  std::optional<platform::FileState> read;  // the state last read, good or bad; none when it could not be opened
  // The database in use for the path, or the error why none: no good file
  // was read, or the file cannot be opened.
  dbResult inUse;
  bool looking = false;  // a look at the file is under way: inUse serves until it ends
};
std::mutex dbMu;
std::optional<lookedAt> last;  // guarded by dbMu
// Held by the one look at the file under way; taken on the blocking pool only
// (or outside fibers), never on a loop thread.
std::mutex lookMu;

// Why no database could be had from the file: every such error is of this
// kind, which the profile reports.
platform::Error noDatabase(std::string text) { return platform::Error(platform::Error::kUnavailable, std::move(text)); }

// The error text an open of path failing with errnum reads as.
std::string openError(const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "open " + path + ": " + text;
}

// Owns an open descriptor, so that every return closes it.
struct descriptor {
  explicit descriptor(int f) : fd(f) {}
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int fd;
};

// What reading the file gave.
struct readOutcome {
  dbResult db = noDatabase("geoip: the file was not read");
  bool unopened = false;                     // the file itself could not be opened (none there, or not readable)
  std::optional<platform::FileState> state;  // the state read; none when the file changed while it was read
};

// Opens the database of the file at path as it is now, from a copy in a
// sealed memory file: its pages are this process's own, and no writer can
// shrink them.
readOutcome readDatabase(const std::string& path) {
  readOutcome out;
  // Non-blocking, so that a FIFO at the path cannot hold the open.
  const descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat before;
  if (file.fd < 0 || ::fstat(file.fd, &before) != 0) {
    out.db = noDatabase(openError(path, errno));
    out.unopened = true;
    return out;
  }
  if (!S_ISREG(before.st_mode)) {
    out.db = noDatabase("open " + path + ": not a regular file");
    out.state = platform::FileState(before);
    return out;
  }
  const descriptor copy(::memfd_create("geoip2", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.fd < 0) {
    out.db = noDatabase(openError(path, errno));
    return out;
  }
  // The size at the open bounds the copy: a file that grows meanwhile has changed, and is read again.
  off_t offset = 0;
  while (offset < before.st_size) {
    const ssize_t n = ::sendfile(copy.fd, file.fd, &offset, static_cast<size_t>(before.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.db = noDatabase("read " + path + ": " + std::strerror(errno));
      return out;
    }
    if (n == 0) break;
  }
  struct stat after;
  if (::fstat(file.fd, &after) == 0 && platform::FileState(after) == platform::FileState(before)) {
    out.state = platform::FileState(before);
  }
  ::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  auto opened = std::make_shared<openDatabase>();
  const std::string name = "/proc/self/fd/" + std::to_string(copy.fd);
  const int status = MMDB_open(name.c_str(), MMDB_MODE_MMAP, &opened->mmdb);
  if (status != MMDB_SUCCESS) {
    const int saved = errno;
    // A failed open leaves nothing to close.
    std::memset(&opened->mmdb, 0, sizeof opened->mmdb);
    out.db = noDatabase(status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR ? openError(path, saved)
                                                                                    : std::string(MMDB_strerror(status)));
    return out;
  }
  out.db = std::shared_ptr<const openDatabase>(std::move(opened));
  return out;
}

// Looks at the file at path and sets last from what it holds now; gives the
// database in use for it then, or the error why none. A file that does not
// open as a database leaves the database read from a good state of the same
// path in use; one that cannot be opened at all leaves none. Runs on the
// blocking pool (or outside fibers): it may read the whole file.
dbResult look(const std::string& path) {
  std::lock_guard<std::mutex> serial(lookMu);
  std::optional<lookedAt> was;
  {
    std::lock_guard<std::mutex> lock(dbMu);
    if (last && last->path == path) {
      // Another look ended while this one waited for its turn.
      if (!last->looking && std::chrono::steady_clock::now() - last->checked < kRecheck) return last->inUse;
      was = last;
    }
  }
  lookedAt now{path, std::chrono::steady_clock::now(), std::nullopt, noDatabase("geoip: no look made"), false};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    now.inUse = noDatabase(openError(path, errno));
  } else if (was && was->read && *was->read == platform::FileState(st)) {
    now.read = was->read;
    now.inUse = was->inUse;
  } else {
    readOutcome got = readDatabase(path);
    // A state that changed while read is not taken as read, so the next look reads the file again.
    now.read = got.state;
    if (got.db && got.state) {
      now.inUse = std::move(got.db);
    } else if (!got.unopened && was && was->inUse) {
      now.inUse = was->inUse;
    } else {
      now.inUse = std::move(got.db);
    }
  }
  const dbResult out = now.inUse;
  std::lock_guard<std::mutex> lock(dbMu);
  last = std::move(now);
  return out;
}

// The look at path under way, held by the job that makes it: it ends when
// the job lets go of it, done or given up before it started, so that a later
// request may look again.
struct lookTurn {
  explicit lookTurn(std::string p) : path(std::move(p)) {}
  ~lookTurn() {
    std::lock_guard<std::mutex> lock(dbMu);
    if (last && last->path == path) last->looking = false;
  }
  lookTurn(const lookTurn&) = delete;
  lookTurn& operator=(const lookTurn&) = delete;
  const std::string path;
};

// The database as the file at path was when last looked at, at most kRecheck
// ago. The one request that finds the look due makes it: a file found as it
// was read costs it one stat; one that changed is read on the blocking pool,
// while the others go on with the database as it was, or without one (a
// kTimeout error) while the first look at the path is under way; the request
// that makes the look waits for it up to kLookWait. Callers outside fibers
// wait for the first look.
dbResult database(const std::string& path) {
  const auto now = std::chrono::steady_clock::now();
  bool awaitFirst = false;
  {
    std::lock_guard<std::mutex> lock(dbMu);
    if (last && last->path == path) {
      struct stat st;
      if (!last->looking && now - last->checked >= kRecheck && last->read && ::stat(path.c_str(), &st) == 0 &&
          platform::FileState(st) == *last->read) {
        last->checked = now;
      }
      // Outside a fiber (start-up, tests) nothing waits on this thread: a
      // caller waits for the first look rather than go without.
      awaitFirst = last->looking && last->inUse.Is(platform::Error::kTimeout) && !platform::fiber::InFiber();
      if (!awaitFirst && (last->looking || now - last->checked < kRecheck)) return last->inUse;
      last->looking = true;
    } else {
      last = lookedAt{path, now, std::nullopt,
                      platform::Error(platform::Error::kTimeout, "geoip: " + path + " is being opened"), true};
    }
  }
  if (awaitFirst) return look(path);
  auto got = std::make_shared<dbResult>(platform::Error("geoip: no look made"));
  const platform::Error late = platform::fiber::BlockingOwned(
      [path, got, turn = std::make_shared<lookTurn>(path)] { *got = look(path); }, now + kLookWait);
  if (!late) return *got;
  std::lock_guard<std::mutex> lock(dbMu);
  return last && last->path == path ? last->inUse : dbResult(late);
}

// The address as a socket address; false when the text is not an address.
bool toSockaddr(std::string_view ip, sockaddr_storage& ss) {
  if (!isIPAddress(ip)) return false;
  char buf[64];
  std::memcpy(buf, ip.data(), ip.size());
  buf[ip.size()] = '\0';
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  v6->sin6_family = AF_INET6;
  return inet_pton(AF_INET6, buf, &v6->sin6_addr) == 1;
}

// The value at the path under entry (a null-terminated list of keys), when it has type.
template <class... Keys>
bool value(MMDB_entry_s& entry, uint32_t type, MMDB_entry_data_s& out, Keys... keys) {
  return MMDB_get_value(&entry, &out, keys..., static_cast<const char*>(nullptr)) == MMDB_SUCCESS &&
         out.has_data && out.type == type;
}

std::string text(MMDB_entry_s& entry, const char* a, const char* b, const char* c = nullptr) {
  MMDB_entry_data_s d;
  bool found = c ? value(entry, MMDB_DATA_TYPE_UTF8_STRING, d, a, b, c)
                 : value(entry, MMDB_DATA_TYPE_UTF8_STRING, d, a, b);
  return found ? std::string(d.utf8_string, d.data_size) : std::string();
}

double coordinate(MMDB_entry_s& entry, const char* name) {
  MMDB_entry_data_s d;
  if (MMDB_get_value(&entry, &d, "location", name, static_cast<const char*>(nullptr)) != MMDB_SUCCESS ||
      !d.has_data) {
    return 0;
  }
  if (d.type == MMDB_DATA_TYPE_DOUBLE) return d.double_value;
  if (d.type == MMDB_DATA_TYPE_FLOAT) return d.float_value;
  return 0;
}

// Every language key and name of the record's country, in database order.
void countryNames(MMDB_entry_s& entry, CityRecord& rec) {
  MMDB_entry_data_s names;
  if (!value(entry, MMDB_DATA_TYPE_MAP, names, "country", "names")) return;
  MMDB_entry_s at{entry.mmdb, names.offset};
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&at, &list) == MMDB_SUCCESS && list) {
    uint32_t pairs = list->entry_data.data_size;
    MMDB_entry_data_list_s* e = list->next;
    for (uint32_t i = 0; i < pairs && e && e->next; ++i, e = e->next->next) {
      const MMDB_entry_data_s& k = e->entry_data;
      const MMDB_entry_data_s& v = e->next->entry_data;
      if (k.type != MMDB_DATA_TYPE_UTF8_STRING || v.type != MMDB_DATA_TYPE_UTF8_STRING) break;
      rec.CountryNames.emplace_back(std::string(k.utf8_string, k.data_size),
                                    std::string(v.utf8_string, v.data_size));
    }
  }
  MMDB_free_entry_data_list(list);
}

CityRecord readRecord(MMDB_entry_s& entry) {
  CityRecord rec;
  rec.Latitude = coordinate(entry, "latitude");
  rec.Longitude = coordinate(entry, "longitude");
  rec.CountryIsoCode = text(entry, "country", "iso_code");
  countryNames(entry, rec);
  rec.ContinentCode = text(entry, "continent", "code");
  rec.CityName = text(entry, "city", "names", "en");
  MMDB_entry_data_s d;
  if (value(entry, MMDB_DATA_TYPE_ARRAY, d, "subdivisions")) {
    for (uint32_t i = 0; i < d.data_size && i < 16; ++i) {
      const std::string index = std::to_string(i);
      rec.SubdivisionIsoCodes.push_back(text(entry, "subdivisions", index.c_str(), "iso_code"));
    }
  }
  if (value(entry, MMDB_DATA_TYPE_UINT16, d, "location", "metro_code")) rec.MetroCode = d.uint16;
  return rec;
}

}  // namespace

platform::Result<CityRecord> GetRecord(std::string_view ip) {
  const dbResult db = database(configuration::GetConfig("filepath", "geommdb"));
  if (!db) return db.err();
  sockaddr_storage ss;
  if (!toSockaddr(ip, ss)) return platform::Error(platform::Error::kInvalid, "ipAddress passed to Lookup cannot be nil");
  int mmdbErr = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&(*db)->mmdb, reinterpret_cast<const sockaddr*>(&ss), &mmdbErr);
  if (mmdbErr != MMDB_SUCCESS) return platform::Error(MMDB_strerror(mmdbErr));
  return res.found_entry ? readRecord(res.entry) : CityRecord{};
}

}  // namespace adDelivery::globalvariables
