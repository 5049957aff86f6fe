// A recording disk for the power-cut replay: a FUSE file system that shows
// one image file, `disk`, to be put under a loop device, and logs every
// write, zeroing and sync that reaches it, in the order it arrives. Under a
// loop device each flush of the block device arrives as an fsync of `disk`,
// so the log holds what a real disk's write cache would be given: writes,
// and the points before which everything written must be on the medium.
//
// With --source=DIR it also shows DIR as `src`, a plain pass-through for a
// program's source files, and logs each unlink there at the moment it is
// asked for: the log then says which sources were gone at every point of
// the disk's writes. One thread serves both, so the log's order is the
// order in which the kernel handed over the requests.
//
// Writing "fail" to `control` makes every later write to `disk` fail with
// EIO (logged, never applied) until "pass" is written: a disk whose new
// blocks cannot be written. Reading `control` tells how many sources have
// been opened, so that a test can act at a point of a run.
//
// Log records, little-endian: kind, offset, length (three 64-bit words),
// then `length` bytes for 'W' (a write's data) and 'U' (the unlinked path,
// relative to `src`). 'F' is a sync, 'Z' a zeroed range, 'E' a write that
// failed.
//
// Usage: blocklog [--source=DIR] LOG IMAGE MOUNTPOINT; it stays in the
// foreground until the mount point is unmounted.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kDisk = "/disk";
constexpr std::string_view kControl = "/control";
constexpr std::string_view kSource = "/src";

struct State {
  std::string image;
  std::string source;  // empty: no `src`
  FILE* log = nullptr;
  int imageFd = -1;
  bool failing = false;
  long sourcesOpened = 0;
} gState;

void record(char kind, uint64_t offset, uint64_t length, const void* data, size_t size) {
  uint64_t header[3] = {static_cast<uint64_t>(kind), offset, length};
  std::fwrite(header, sizeof header, 1, gState.log);
  if (size > 0) std::fwrite(data, 1, size, gState.log);
}

bool isSourcePath(std::string_view path) {
  return !gState.source.empty() && path.substr(0, kSource.size()) == kSource &&
         (path.size() == kSource.size() || path[kSource.size()] == '/');
}

std::string sourcePath(std::string_view path) {
  return gState.source + std::string(path.substr(kSource.size()));
}

int fail() { return -errno; }

void* init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  // No page cache of ours between the loop device and the log: each
  // request of the device is one request here, in its own order.
  cfg->direct_io = 1;
  return nullptr;
}

int getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::string_view p = path;
  if (p == "/") {
    *st = {};
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (p == kDisk) return fstat(gState.imageFd, st) == 0 ? 0 : fail();
  if (p == kControl) {
    *st = {};
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
  }
  if (isSourcePath(p)) return lstat(sourcePath(p).c_str(), st) == 0 ? 0 : fail();
  return -ENOENT;
}

int readdirOp(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  std::string_view p = path;
  if (p == "/") {
    for (const char* name : {".", "..", "disk", "control"}) {
      filler(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    if (!gState.source.empty()) filler(buf, "src", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  if (!isSourcePath(p)) return -ENOTDIR;
  DIR* d = opendir(sourcePath(p).c_str());
  if (d == nullptr) return fail();
  while (struct dirent* e = readdir(d)) {
    filler(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  closedir(d);
  return 0;
}

int openOp(const char* path, struct fuse_file_info* fi) {
  std::string_view p = path;
  if (p == kDisk || p == kControl) {
    fi->fh = static_cast<uint64_t>(-1);
    return 0;
  }
  if (!isSourcePath(p)) return -ENOENT;
  // Sources are only read here; O_DIRECT would not be ours to honour.
  int fd = open(sourcePath(p).c_str(), fi->flags & ~(O_DIRECT | O_CREAT | O_EXCL | O_TRUNC));
  if (fd < 0) return fail();
  ++gState.sourcesOpened;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int readOp(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  std::string_view p = path;
  int fd = p == kDisk ? gState.imageFd : static_cast<int>(fi->fh);
  if (p == kControl) {
    std::string text = "opened " + std::to_string(gState.sourcesOpened) + "\n";
    if (offset >= static_cast<off_t>(text.size())) return 0;
    size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
  }
  ssize_t n = pread(fd, buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int writeDisk(const char* buf, size_t size, off_t offset) {
  if (gState.failing) {
    record('E', static_cast<uint64_t>(offset), size, nullptr, 0);
    return -EIO;
  }
  // Logged before it is applied and answered: a write the kernel saw
  // complete is in the log ahead of any sync that was asked for after it.
  record('W', static_cast<uint64_t>(offset), size, buf, size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(gState.imageFd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) return fail();
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(size);
}

int writeOp(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  std::string_view p = path;
  if (p == kDisk) return writeDisk(buf, size, offset);
  if (p != kControl) return -EBADF;
  std::string_view word(buf, size);
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.remove_suffix(1);
  if (word == "fail") {
    gState.failing = true;
  } else if (word == "pass") {
    gState.failing = false;
  } else {
    return -EINVAL;
  }
  std::fflush(gState.log);
  return static_cast<int>(size);
}

int releaseOp(const char* path, struct fuse_file_info* fi) {
  if (isSourcePath(path)) close(static_cast<int>(fi->fh));
  return 0;
}

int fsyncOp(const char* path, int, struct fuse_file_info*) {
  if (std::string_view(path) != kDisk) return 0;
  record('F', 0, 0, nullptr, 0);
  // The log is the medium the replay reads; a sync makes it whole up to here.
  std::fflush(gState.log);
  return 0;
}

int fallocateOp(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info*) {
  if (std::string_view(path) != kDisk) return -EOPNOTSUPP;
  // The loop device zeroes or discards ranges this way; either reads back
  // as zeros from here on.
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return -EOPNOTSUPP;
  if (gState.failing) {
    record('E', static_cast<uint64_t>(offset), static_cast<uint64_t>(length), nullptr, 0);
    return -EIO;
  }
  record('Z', static_cast<uint64_t>(offset), static_cast<uint64_t>(length), nullptr, 0);
  if (fallocate(gState.imageFd, mode, offset, length) == 0) return 0;
  std::vector<char> zeros(static_cast<size_t>(length));
  ssize_t n = pwrite(gState.imageFd, zeros.data(), zeros.size(), offset);
  return n == length ? 0 : -EIO;
}

int unlinkOp(const char* path) {
  if (!isSourcePath(path)) return -EPERM;
  std::string_view relative = std::string_view(path).substr(kSource.size());
  // Logged before it is done: from here on the source may be gone.
  record('U', 0, relative.size(), relative.data(), relative.size());
  std::fflush(gState.log);
  return unlink(sourcePath(path).c_str()) == 0 ? 0 : fail();
}

int truncateOp(const char* path, off_t size, struct fuse_file_info*) {
  if (std::string_view(path) == kControl) return 0;
  (void)size;
  return -EPERM;  // the disk keeps its size, as a device does
}

int statfsOp(const char*, struct statvfs* st) {
  return fstatvfs(gState.imageFd, st) == 0 ? 0 : fail();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--source=", 0) == 0) {
      char* real = realpath(arg.c_str() + 9, nullptr);
      if (real == nullptr) {
        std::perror(arg.c_str() + 9);
        return 2;
      }
      gState.source = real;
      std::free(real);
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 3) {
    std::fprintf(stderr, "usage: blocklog [--source=DIR] LOG IMAGE MOUNTPOINT\n");
    return 2;
  }
  gState.log = std::fopen(positional[0], "wb");
  if (gState.log == nullptr) {
    std::perror(positional[0]);
    return 2;
  }
  gState.imageFd = open(positional[1], O_RDWR | O_CLOEXEC);
  if (gState.imageFd < 0) {
    std::perror(positional[1]);
    return 2;
  }

  struct fuse_operations ops = {};
  ops.init = init;
  ops.getattr = getattr;
  ops.readdir = readdirOp;
  ops.open = openOp;
  ops.read = readOp;
  ops.write = writeOp;
  ops.release = releaseOp;
  ops.fsync = fsyncOp;
  ops.fallocate = fallocateOp;
  ops.unlink = unlinkOp;
  ops.truncate = truncateOp;
  ops.statfs = statfsOp;
  char program[] = "blocklog";
  char foreground[] = "-f";
  char single[] = "-s";  // one thread: one order for every request
  char options[] = "-o";
  char values[] = "fsname=blocklog";
  std::vector<char*> args = {program, foreground, single, options, values, positional[2]};
  int result = fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
  if (std::fclose(gState.log) != 0) return 1;
  return result;
}
