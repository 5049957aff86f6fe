// Fuzzes the case-insensitive resolution of DOS paths on the host, over a
// small tree of mixed-case names made once. Input: a DOS path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dos/posix_dos.h"
#include "dos/services.h"

namespace {

std::string makeTree() {
  char pattern[] = "/tmp/qd-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  std::string root = pattern;
  for (const char* dir : {"/Alpha", "/alpha", "/Alpha/Beta", "/gamma.d"}) {
    mkdir((root + dir).c_str(), 0755);
  }
  for (const char* file :
       {"/Alpha/one.TXT", "/alpha/ONE.txt", "/Alpha/Beta/x", "/gamma.d/NUL.c", "/README"}) {
    std::ofstream(root + file) << file;
  }
  symlink((root + "/Alpha").c_str(), (root + "/link").c_str());
  static std::string removeAtExit;
  removeAtExit = "rm -rf " + root;
  std::atexit([] { (void)std::system(removeAtExit.c_str()); });
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = makeTree();
  static qd::PosixDos dos;
  std::string tail(reinterpret_cast<const char*>(data), size);
  if (tail.find('\0') != std::string::npos || tail.size() > 200) return 0;
  std::string path = root + "/" + tail;
  std::string host;
  if (!dos.hostPath(path, host)) return 0;
  if (host.empty()) std::abort();
  auto st = dos.stat(path);
  if (st && st->kind == qd::EntryKind::kRegular) {
    // What the status query found can be opened and is what it said.
    auto file = dos.openRead(path);
    if (file) {
      qd::OpenFileInfo info;
      if (!file->info(info) || info.size != st->size) std::abort();
    }
  }
  qd::splitPath(path);
  return 0;
}
