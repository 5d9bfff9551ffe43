// The segment test. The members of a segment file are read once into a set
// and kept while the file stays as it was read: every use looks at the file
// (one stat), so a changed, new or removed file counts from the next request
// on, and a kept file answers with one hash probe. Files are read on the
// blocking pool (a reading that finds no thread there within a second counts
// as a file that cannot be read); a request that needs a file being read
// waits for that one reading, for a second at most, and no other request
// waits with it. Only fibers wait: a call outside one runs as a fiber of a
// loop of the thread's own.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "adDelivery/deliveryLimitation/client/client.h"
#include "adDelivery/deliveryLimitation/validation/validation.h"
#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/csv.h"
#include "platform/fiber.h"
#include "platform/filestate.h"

namespace adDelivery::deliveryLimitation::client {

namespace {

using clock = std::chrono::steady_clock;

// The largest segment file read: its members take up to about twice the
// file in memory. A larger file counts as one that cannot be read, and
// standard error says so.
constexpr off_t kMaxFile = off_t{512} << 20;
// A kept file that no test used for this long is let go.
constexpr clock::duration kUnused = std::chrono::minutes(5);
// How often the kept files are looked through for unused ones.
constexpr clock::duration kSweepEvery = std::chrono::minutes(1);
// How long a reading may wait for a thread of the blocking pool: one not
// started by then counts as a file that cannot be read, which the next use
// reads again.
constexpr clock::duration kReadStartsWithin = std::chrono::seconds(1);
// How long a request waits for a reading another request began: the bound
// the reading has to start, so that no request waits on a file for longer
// than the one that reads it waits for a thread. Past it, the file counts as
// one that cannot be read for this request only; the reading goes on and
// serves the requests after it.
constexpr clock::duration kWaitsForAReading = kReadStartsWithin;

// The distinct fields of one file. Built by one thread, then only read.
class memberSet {
 public:
  void Add(std::string_view field) {
    const uint64_t h = hash(field);
    const size_t at = find(field, h);
    if (slots_[at] != 0) return;
    members_.push_back({text_.size(), static_cast<uint32_t>(field.size()), static_cast<uint32_t>(h >> 32)});
    text_.append(field);
    slots_[at] = static_cast<uint32_t>(members_.size());
    if (members_.size() * 2 > slots_.size()) grow();
  }
  // Gives back what growing left unused.
  void Seal() {
    text_.shrink_to_fit();
    members_.shrink_to_fit();
  }
  bool Holds(std::string_view id) const { return slots_[find(id, hash(id))] != 0; }

 private:
  struct member {
    uint64_t offset;  // in text_
    uint32_t length;
    uint32_t tag;  // the hash's high half, so that most probes compare no text
  };
  static uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  // The slot that holds id, or the empty slot where it would go.
  size_t find(std::string_view id, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) return i;
      const member& m = members_[s - 1];
      if (m.tag == static_cast<uint32_t>(h >> 32) && m.length == id.size() &&
          std::string_view(text_).substr(m.offset, m.length) == id) {
        return i;
      }
    }
  }
  void grow() {
    std::vector<uint32_t> slots(slots_.size() * 2);
    const size_t mask = slots.size() - 1;
    for (uint32_t k = 0; k < members_.size(); ++k) {
      const member& m = members_[k];
      size_t i = hash(std::string_view(text_).substr(m.offset, m.length)) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = k + 1;
    }
    slots_ = std::move(slots);
  }

  std::string text_;  // every member's bytes, one after the other
  std::vector<member> members_;
  // Open addressing, linear probing: members_ index + 1, 0 for an empty slot.
  // A power of two in size, never more than half full, so every probe ends.
  std::vector<uint32_t> slots_ = std::vector<uint32_t>(16);
};

// Passes every field of every row of the file at path to fn; false when the
// file cannot be read or is not valid CSV, whose fields then do not count.
bool eachField(const std::string& path, const std::function<void(const std::string&)>& fn) {
  return !platform::ReadCsvFile(path, [&](const platform::CsvRow& row) {
    for (const std::string& field : row) fn(field);
  });
}

// The members of the file at path, of size bytes, as it is now: none when it
// cannot be read, is not valid CSV, or is too large to hold.
std::shared_ptr<const memberSet> readMembers(const std::string& path, off_t size) {
  auto set = std::make_shared<memberSet>();
  if (size > kMaxFile) {
    logger::Err("segment file " + path + " holds " + std::to_string(size) + " bytes, more than the " +
                std::to_string(kMaxFile) + " read: it counts as having no members");
    return set;
  }
  try {
    if (!eachField(path, [&](const std::string& field) { set->Add(field); })) set = std::make_shared<memberSet>();
    set->Seal();
  } catch (const std::bad_alloc&) {
    logger::Err("segment file " + path + ": no memory for its members: it counts as having no members");
    set = std::make_shared<memberSet>();
  }
  return set;
}

// One reading of one state of a file.
struct reading {
  explicit reading(const platform::FileState& s) : state(s) {}
  const platform::FileState state;  // as the file was looked at before it was read
  // Guarded by mu; members is set before done, and neither changes after.
  bool done = false;
  std::shared_ptr<const memberSet> members;  // never null once done
  std::list<platform::fiber::Waker> waiting;  // fibers to wake when done; one that gave up takes itself off
};

struct keptFile {
  std::shared_ptr<reading> current;  // of the file's latest state seen
  clock::time_point used;
};

std::mutex mu;
std::unordered_map<std::string, keptFile> kept;  // guarded by mu; by path
clock::time_point nextSweep;                     // guarded by mu

// Lets go of the files no test used for kUnused. Called with mu held.
void sweep(clock::time_point now) {
  if (now < nextSweep) return;
  nextSweep = now + kSweepEvery;
  std::erase_if(kept, [&](const auto& entry) { return now - entry.second.used > kUnused; });
}

void forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  kept.erase(path);
}

// Segment ids name files inside the segments directory; one that could lead
// elsewhere names no file, so its segment has no members.
bool safeSegmentId(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// True when a field of the segment file at path equals dmp_id; false for a
// file that cannot be read or is not valid CSV, and for one that another
// request's reading did not finish within kWaitsForAReading.
bool segmentHolds(const std::string& path, std::string_view dmp_id) {
  if (!platform::fiber::InFiber()) {
    bool held = false;
    // A reading that threw counts as a file that cannot be read.
    if (platform::fiber::OnOwnLoop([&] { held = segmentHolds(path, dmp_id); })) return false;
    return held;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    forget(path);
    return false;
  }
  const platform::FileState state(st);
  const clock::time_point now = clock::now();
  std::unique_lock<std::mutex> lock(mu);
  sweep(now);
  keptFile& file = kept[path];
  file.used = now;
  std::shared_ptr<reading> r = file.current;
  if (!r || !(r->state == state)) {
    r = std::make_shared<reading>(state);
    file.current = r;
    lock.unlock();
    std::shared_ptr<const memberSet> members;
    bool unchanged = false;
    const platform::Error unread = platform::fiber::Blocking(
        [&] {
          members = readMembers(path, st.st_size);
          struct stat after;
          unchanged = ::stat(path.c_str(), &after) == 0 && platform::FileState(after) == state;
        },
        now + kReadStartsWithin);
    if (unread) members = std::make_shared<memberSet>();
    lock.lock();
    r->members = std::move(members);
    r->done = true;
    for (const platform::fiber::Waker& w : r->waiting) w.Wake();
    r->waiting.clear();
    // A file that changed while it was read may mix two states: it serves the
    // requests that waited for it, and the next use reads it again.
    const auto at = kept.find(path);
    if (!unchanged && at != kept.end() && at->second.current == r) kept.erase(at);
  } else if (!r->done) {
    const platform::fiber::Waker w(now + kWaitsForAReading);
    const auto me = r->waiting.insert(r->waiting.end(), w);
    lock.unlock();
    const bool woken = platform::fiber::Suspend(w);
    lock.lock();
    // Done meanwhile, the reading serves this request all the same.
    if (!woken && !r->done) {
      r->waiting.erase(me);
      return false;
    }
  }
  lock.unlock();
  return r->members->Holds(dmp_id);
}

}  // namespace

bool Segment(std::string_view limitation, std::string_view op, std::string_view dmp_id) {
  // Any two-character operator gets its outcome line, so a misspelt one shows in the trace; only
  // "=~" and "!~" can pass.
  if (op.size() != 2) return false;
  const std::string dir = configuration::BaseDirectory() + "/ssp-vireo/segments/seg_";
  bool member = false;
  // Membership in one listed segment decides the answer, so the files after it are not read.
  for (std::string_view id : validation::Split(limitation, ",")) {
    if (safeSegmentId(id) && segmentHolds(dir + std::string(id) + ".csv", dmp_id)) {
      member = true;
      break;
    }
  }
  logger::Out(member ? "true" : "false");
  if (op == "=~") return member;
  if (op == "!~") return !member;
  return false;
}

}  // namespace adDelivery::deliveryLimitation::client
