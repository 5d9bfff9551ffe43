// What tells one state of a file from another, for callers that keep what
// they read from a file while it stays as it was: a file renamed over differs
// in device or inode, one rewritten in place in size, modification time or
// change time (the change time also covers a change of permissions that makes
// the file readable or not). Within one tick of the kernel's file clock, a
// rewrite that keeps the size can pass unseen. Plain values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace platform {

struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  explicit FileState(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileState& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

}  // namespace platform
