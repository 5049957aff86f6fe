// A pass-through file system for the end-to-end tests: it shows a backing
// directory at a mount point and can behave as real media the test machine
// does not have:
//   --fail-utimens      every change of a file's times fails (EIO)
//   --skew-utimens      a time that is set is kept an hour later
//   --under-report=N    regular files report N bytes less than they hold
//                       (reads still deliver every byte)
//   --fold-case         names match without regard to case, Latin-1 letters
//                       in UTF-8 included, as FAT and NTFS media match them
//   --no-rename-flags   a rename with flags fails with EINVAL, as on file
//                       systems that know none
//   --refuse-unlink=P   removing a name that begins with P fails (EPERM), as
//                       a medium that has gone read-only or is failing
//   --log=FILE          each fsync of a file or directory, rename and unlink
//                       is appended to FILE as a line ("fsync PATH",
//                       "fsyncdir PATH", "rename FROM TO", "unlink PATH"), in
//                       the order the requests came
// Usage: faultfs [options] BACKING MOUNTPOINT; it stays in the foreground
// until the mount point is unmounted.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  bool failUtimens = false;
  bool skewUtimens = false;
  long underReport = 0;
  bool foldCase = false;
  bool noRenameFlags = false;
  std::string refuseUnlink;
  std::string backing;
  FILE* log = nullptr;
} gOptions;

void logLine(const char* op, const char* path, const char* other = nullptr) {
  if (gOptions.log == nullptr) return;
  std::fprintf(gOptions.log, other != nullptr ? "%s %s %s\n" : "%s %s\n", op, path, other);
  std::fflush(gOptions.log);
}

// Lower case for ASCII and for the Latin-1 capitals in UTF-8 (C3 80 to
// C3 9E, but the multiplication sign).
std::string folded(const std::string& name) {
  std::string out = name;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
    if (c == 0xC3 && i + 1 < out.size()) {
      unsigned char d = static_cast<unsigned char>(out[i + 1]);
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
      ++i;
    }
  }
  return out;
}

// The entry of backing directory `dir` that `name` names: itself when it
// exists, else (folding case) the first whose folded name is the same.
// Empty when none.
std::string matchIn(const std::string& dir, const std::string& name) {
  struct stat st;
  std::string exact = dir + "/" + name;
  if (lstat(exact.c_str(), &st) == 0) return name;
  if (!gOptions.foldCase) return "";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string want = folded(name);
  std::string found;
  while (struct dirent* e = readdir(d)) {
    if (folded(e->d_name) == want) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// The backing path of `path`; each existing component as the backing
// directory spells it, a missing last one as given.
std::string backingPath(const char* path) {
  std::string result = gOptions.backing;
  std::string rest = path;
  size_t start = 1;
  while (start < rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    std::string match = matchIn(result, component);
    result += "/" + (match.empty() ? component : match);
  }
  return result;
}

int fail() { return -errno; }

void underReport(struct stat* st) {
  if (gOptions.underReport == 0 || !S_ISREG(st->st_mode)) return;
  st->st_size = st->st_size > gOptions.underReport ? st->st_size - gOptions.underReport : 0;
}

void* init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;  // reads go past a size reported short
  return nullptr;
}

int getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  int r =
      fi != nullptr ? fstat(static_cast<int>(fi->fh), st) : lstat(backingPath(path).c_str(), st);
  if (r != 0) return fail();
  underReport(st);
  return 0;
}

int readdirOp(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  DIR* d = opendir(backingPath(path).c_str());
  if (d == nullptr) return fail();
  while (struct dirent* e = readdir(d)) filler(buf, e->d_name, nullptr, 0, FUSE_FILL_DIR_PLUS);
  closedir(d);
  return 0;
}

int openOp(const char* path, struct fuse_file_info* fi) {
  int fd = open(backingPath(path).c_str(), fi->flags);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int createOp(const char* path, mode_t mode, struct fuse_file_info* fi) {
  std::string full = backingPath(path);
  int fd = open(full.c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int readOp(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int writeOp(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int releaseOp(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int fsyncOp(const char* path, int, struct fuse_file_info* fi) {
  logLine("fsync", path);
  return fsync(static_cast<int>(fi->fh)) == 0 ? 0 : fail();
}

int fsyncdirOp(const char* path, int, struct fuse_file_info*) {
  logLine("fsyncdir", path);
  int fd = open(backingPath(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail();
  int r = fsync(fd) == 0 ? 0 : fail();
  close(fd);
  return r;
}

int unlinkOp(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string name = slash != nullptr ? slash + 1 : path;
  if (!gOptions.refuseUnlink.empty() && name.rfind(gOptions.refuseUnlink, 0) == 0) return -EPERM;
  logLine("unlink", path);
  return unlink(backingPath(path).c_str()) == 0 ? 0 : fail();
}
int rmdirOp(const char* path) { return rmdir(backingPath(path).c_str()) == 0 ? 0 : fail(); }
int mkdirOp(const char* path, mode_t mode) {
  return mkdir(backingPath(path).c_str(), mode) == 0 ? 0 : fail();
}
int symlinkOp(const char* target, const char* path) {
  return symlink(target, backingPath(path).c_str()) == 0 ? 0 : fail();
}
int readlinkOp(const char* path, char* buf, size_t size) {
  ssize_t n = readlink(backingPath(path).c_str(), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

int linkOp(const char* from, const char* to) {
  return link(backingPath(from).c_str(), backingPath(to).c_str()) == 0 ? 0 : fail();
}

int renameOp(const char* from, const char* to, unsigned int flags) {
  if (gOptions.noRenameFlags && flags != 0) return -EINVAL;
  logLine("rename", from, to);
  // A name that folds to an existing one is that one: replaced, or refused.
  std::string target = backingPath(to);
  return renameat2(AT_FDCWD, backingPath(from).c_str(), AT_FDCWD, target.c_str(), flags) == 0
             ? 0
             : fail();
}

int utimensOp(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (gOptions.failUtimens) return -EIO;
  struct timespec times[2] = {tv[0], tv[1]};
  if (gOptions.skewUtimens && times[1].tv_nsec != UTIME_OMIT) times[1].tv_sec += 3600;
  int r = fi != nullptr
              ? futimens(static_cast<int>(fi->fh), times)
              : utimensat(AT_FDCWD, backingPath(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

int chmodOp(const char* path, mode_t mode, struct fuse_file_info* fi) {
  int r = fi != nullptr ? fchmod(static_cast<int>(fi->fh), mode)
                        : chmod(backingPath(path).c_str(), mode);
  return r == 0 ? 0 : fail();
}

int chownOp(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
  return lchown(backingPath(path).c_str(), uid, gid) == 0 ? 0 : fail();
}

int truncateOp(const char* path, off_t size, struct fuse_file_info* fi) {
  int r = fi != nullptr ? ftruncate(static_cast<int>(fi->fh), size)
                        : truncate(backingPath(path).c_str(), size);
  return r == 0 ? 0 : fail();
}

int statfsOp(const char*, struct statvfs* st) {
  return statvfs(gOptions.backing.c_str(), st) == 0 ? 0 : fail();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fail-utimens") {
      gOptions.failUtimens = true;
    } else if (arg == "--skew-utimens") {
      gOptions.skewUtimens = true;
    } else if (arg.rfind("--under-report=", 0) == 0) {
      gOptions.underReport = std::strtol(arg.c_str() + 15, nullptr, 10);
    } else if (arg == "--fold-case") {
      gOptions.foldCase = true;
    } else if (arg == "--no-rename-flags") {
      gOptions.noRenameFlags = true;
    } else if (arg.rfind("--refuse-unlink=", 0) == 0) {
      gOptions.refuseUnlink = arg.substr(16);
    } else if (arg.rfind("--log=", 0) == 0) {
      gOptions.log = std::fopen(arg.c_str() + 6, "a");
      if (gOptions.log == nullptr) {
        std::perror(arg.c_str() + 6);
        return 2;
      }
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: faultfs [options] BACKING MOUNTPOINT\n");
    return 2;
  }
  char* real = realpath(positional[0], nullptr);
  if (real == nullptr) {
    std::perror(positional[0]);
    return 2;
  }
  gOptions.backing = real;
  std::free(real);

  struct fuse_operations ops = {};
  ops.init = init;
  ops.getattr = getattr;
  ops.readdir = readdirOp;
  ops.open = openOp;
  ops.create = createOp;
  ops.read = readOp;
  ops.write = writeOp;
  ops.release = releaseOp;
  ops.fsync = fsyncOp;
  ops.fsyncdir = fsyncdirOp;
  ops.unlink = unlinkOp;
  ops.rmdir = rmdirOp;
  ops.mkdir = mkdirOp;
  ops.symlink = symlinkOp;
  ops.readlink = readlinkOp;
  ops.link = linkOp;
  ops.rename = renameOp;
  ops.utimens = utimensOp;
  ops.chmod = chmodOp;
  ops.chown = chownOp;
  ops.truncate = truncateOp;
  ops.statfs = statfsOp;
  char program[] = "faultfs";
  char foreground[] = "-f";
  char single[] = "-s";
  char options[] = "-o";
  char values[] = "default_permissions,fsname=faultfs";
  std::vector<char*> args = {program, foreground, single, options, values, positional[1]};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
