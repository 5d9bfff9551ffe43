#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "adDelivery/globalvariables/globalvariables.h"
#include "configuration/configuration.h"

namespace adDelivery::globalvariables {

namespace {

// What identifies one state of the database file: a replaced file (renamed
// over, or rewritten in place) differs in inode, size or change time.
struct fileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const fileState& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// One opened database; closed when the last lookup holding it is done.
struct openDatabase {
  std::string path;
  fileState state;
  MMDB_s mmdb{};

  ~openDatabase() { MMDB_close(&mmdb); }
};

// How long the file's state, once looked at, is taken as it was: a replaced
// file is seen within this time, and a busy server looks at it once per such
// interval rather than at every look-up.
constexpr std::chrono::steady_clock::duration kRecheck = std::chrono::seconds(1);

// The file as last looked at: the database opened from it, or the error that
// stood in the way. Holds for the path it names until checked + kRecheck.
struct lookedAt {
  std::string path;
  std::chrono::steady_clock::time_point checked;
  std::shared_ptr<const openDatabase> db;  // null when the file could not be opened
  platform::Error err;                     // why db is null
};
std::mutex dbMu;
std::optional<lookedAt> last;  // guarded by dbMu

// The error text an open of path failing with errnum reads as.
std::string openError(const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "open " + path + ": " + text;
}

// The database of the file at path as it is now, or the error why none; db is
// the one opened last, kept while the file's state is the one it was opened from.
std::pair<std::shared_ptr<const openDatabase>, platform::Error> openFile(
    const std::string& path, const std::shared_ptr<const openDatabase>& db) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {nullptr, platform::Error(openError(path, errno))};
  const fileState state{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (db && db->path == path && db->state == state) return {db, {}};
  auto opened = std::make_shared<openDatabase>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &opened->mmdb);
  if (status != MMDB_SUCCESS) {
    const int saved = errno;
    // A failed open leaves nothing to close.
    std::memset(&opened->mmdb, 0, sizeof opened->mmdb);
    return {nullptr, platform::Error(status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR
                                         ? openError(path, saved)
                                         : std::string(MMDB_strerror(status)))};
  }
  opened->path = path;
  opened->state = state;
  return {opened, {}};
}

// The database as the file at path was when last looked at, at most kRecheck ago.
std::shared_ptr<const openDatabase> database(const std::string& path, platform::Error& err) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(dbMu);
  if (!last || last->path != path || now - last->checked >= kRecheck) {
    auto [db, openErr] = openFile(path, last ? last->db : nullptr);
    last = lookedAt{path, now, std::move(db), std::move(openErr)};
  }
  err = last->err;
  return last->db;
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

CityLookup GetRecord(std::string_view ip) {
  CityLookup found;
  std::shared_ptr<const openDatabase> db = database(configuration::GetConfig("filepath", "geommdb"), found.err);
  if (!db) {
    found.openFailed = true;
    return found;
  }
  sockaddr_storage ss;
  if (!toSockaddr(ip, ss)) {
    found.err = platform::Error("ipAddress passed to Lookup cannot be nil");
    return found;
  }
  int mmdbErr = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db->mmdb, reinterpret_cast<const sockaddr*>(&ss), &mmdbErr);
  if (mmdbErr != MMDB_SUCCESS) {
    found.err = platform::Error(MMDB_strerror(mmdbErr));
  } else {
    found.record = res.found_entry ? readRecord(res.entry) : CityRecord{};
  }
  return found;
}

}  // namespace adDelivery::globalvariables
