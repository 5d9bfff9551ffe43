#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "adDelivery/globalvariables/globalvariables.h"
#include "configuration/configuration.h"
#include "logger/logger.h"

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

// The database of the last call, with the file state it was opened from.
std::mutex dbMu;
std::shared_ptr<const openDatabase> current;  // guarded by dbMu

// The error text an open of path failing with errnum reads as.
std::string openError(const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "open " + path + ": " + text;
}

// The database as the file at path is now; opened afresh when it changed.
std::shared_ptr<const openDatabase> database(const std::string& path, platform::Error& err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = platform::Error(openError(path, errno));
    std::lock_guard<std::mutex> lock(dbMu);
    current.reset();
    return nullptr;
  }
  fileState state{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  std::lock_guard<std::mutex> lock(dbMu);
  if (current && current->path == path && current->state == state) return current;
  current.reset();
  auto db = std::make_shared<openDatabase>();
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
  if (status != MMDB_SUCCESS) {
    const int saved = errno;
    // A failed open leaves nothing to close.
    std::memset(&db->mmdb, 0, sizeof db->mmdb);
    err = platform::Error(status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR
                              ? openError(path, saved)
                              : std::string(MMDB_strerror(status)));
    return nullptr;
  }
  db->path = path;
  db->state = state;
  current = db;
  return current;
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

std::pair<std::optional<CityRecord>, platform::Error> GetRecord(std::string_view ip) {
  platform::Error err;
  std::shared_ptr<const openDatabase> db = database(configuration::GetConfig("filepath", "geommdb"), err);
  if (!db) {
    logger::Out(err.Text());
    return {std::nullopt, err};
  }
  sockaddr_storage ss;
  if (!toSockaddr(ip, ss)) {
    return {std::nullopt, platform::Error("ipAddress passed to Lookup cannot be nil")};
  }
  int mmdbErr = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db->mmdb, reinterpret_cast<const sockaddr*>(&ss), &mmdbErr);
  if (mmdbErr != MMDB_SUCCESS) return {std::nullopt, platform::Error(MMDB_strerror(mmdbErr))};
  if (!res.found_entry) return {CityRecord{}, {}};
  return {readRecord(res.entry), {}};
}

}  // namespace adDelivery::globalvariables
