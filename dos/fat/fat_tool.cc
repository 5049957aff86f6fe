// A small command-line front end of the FAT layer for tests and
// benchmarks (not installed):
//   fat_tool format IMAGE KB             creates IMAGE as a floppy of KB KB
//   fat_tool format IMAGE KB TYPE SPC    creates IMAGE as a volume of KB KB, TYPE
//                                        12, 16 or 32, SPC sectors per cluster
//   fat_tool free IMAGE                  "<cluster bytes> <free> <total> <type>"
//   fat_tool ls IMAGE [DIR]              one line per entry: name, alias, attributes,
//                                        size, date, time, tab-separated
//   fat_tool cat IMAGE PATH              the file's bytes on standard output
//   fat_tool put IMAGE DIR NAME=HOSTFILE ...
//                                        writes the files as one batch, each with its
//                                        host file's time; stops at the first failure
//   fat_tool fill IMAGE DIR HOSTFILE ... writes each host file (its own name) in its
//                                        own batch until the disk is finished
//   fat_tool mkdir IMAGE PATH
//   fat_tool rm IMAGE PATH
// Exit code 0 on success, 1 on failure (with the reason on standard error),
// 3 when a put or fill stopped because the directory or disk was full.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dos/fat/block_device.h"
#include "dos/fat/file_io.h"
#include "dos/fat/format.h"
#include "dos/fat/volume.h"

using namespace qd::fat;

namespace {

int usage() {
  std::fprintf(stderr, "usage: fat_tool format|free|ls|cat|put|fill|mkdir|rm IMAGE ...\n");
  return 1;
}

int failWith(const std::string& what) {
  std::fprintf(stderr, "fat_tool: %s\n", what.c_str());
  return 1;
}

struct Opened {
  std::unique_ptr<FileDevice> device;
  std::unique_ptr<Volume> volume;
};

bool openImage(const std::string& path, Opened& out) {
  std::string why;
  out.device = FileDevice::open(path, false, 0, &why);
  if (!out.device) {
    std::fprintf(stderr, "fat_tool: %s\n", why.c_str());
    return false;
  }
  out.volume = Volume::open(*out.device, &why);
  if (!out.volume) {
    std::fprintf(stderr, "fat_tool: %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  return true;
}

bool hostStamp(const std::string& path, DosStamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = dosStampFromUnix(static_cast<int64_t>(st.st_mtime));
  return true;
}

// Streams a host file into a writer in 64 KiB pieces, as a copy does.
bool copyHostFile(const std::string& path, FileWriter& w, bool& readFailed) {
  std::ifstream in(path, std::ios::binary);
  readFailed = !in;
  std::vector<uint8_t> buffer(65536);
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    if (!w.write(std::span<const uint8_t>(buffer.data(), got))) return false;
  }
  readFailed = readFailed || in.bad();
  return !readFailed;
}

int volumeFailure(Volume& volume, const std::string& what) {
  Error e = volume.lastError();
  std::fprintf(stderr, "fat_tool: %s: %s\n", what.c_str(), errorName(e));
  return (e == Error::kDiskFull || e == Error::kDirectoryFull) ? 3 : 1;
}

struct Job {
  std::string name;
  std::string host;
};

// Writes the jobs as one batch: data, FAT and temporary entries of all,
// one flush, all renamed, one flush.
int putBatch(Volume& volume, const std::string& dir, const std::vector<Job>& jobs) {
  std::vector<std::unique_ptr<FileWriter>> writers;
  for (const Job& job : jobs) {
    DosStamp stamp;
    if (!hostStamp(job.host, stamp)) return failWith("cannot read " + job.host);
    auto w = volume.createTemp(dir, job.name);
    if (!w) return volumeFailure(volume, job.name);
    bool readFailed = false;
    if (!copyHostFile(job.host, *w, readFailed) || !w->finish(stamp.time, stamp.date, 0)) {
      if (readFailed) return failWith("cannot read " + job.host);
      Error e = w->error();
      w->abandon();
      std::fprintf(stderr, "fat_tool: %s: %s\n", job.name.c_str(), errorName(e));
      return (e == Error::kDiskFull || e == Error::kDirectoryFull) ? 3 : 1;
    }
    writers.push_back(std::move(w));
  }
  if (!volume.flush()) return volumeFailure(volume, "flush");
  for (auto& w : writers) {
    if (!w->commit()) return volumeFailure(volume, w->finalName());
  }
  if (!volume.close()) return volumeFailure(volume, "flush");
  return 0;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  std::string image = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);

  if (command == "format") {
    if (args.size() != 1 && args.size() != 3) return usage();
    uint32_t kb = static_cast<uint32_t>(std::stoul(args[0]));
    std::optional<Bpb> bpb;
    if (args.size() == 1) {
      bpb = floppyBpb(kb);
    } else {
      FatType type = args[1] == "12"   ? FatType::kFat12
                     : args[1] == "16" ? FatType::kFat16
                                       : FatType::kFat32;
      bpb = volumeBpb(uint64_t{kb} * 1024, static_cast<uint32_t>(std::stoul(args[2])), type);
    }
    if (!bpb) return failWith("no such volume can be made");
    bpb->volumeId = 0x12345678;
    std::string why;
    auto device = FileDevice::open(image, true, uint64_t{kb} * 1024, &why);
    if (!device) return failWith(why);
    if (!formatVolume(*device, *bpb, &why) || !device->flush()) {
      return failWith(why.empty() ? "cannot write the medium" : why);
    }
    return 0;
  }

  Opened opened;
  if (!openImage(image, opened)) return 1;
  Volume& volume = *opened.volume;

  if (command == "free") {
    const char* types[] = {"FAT12", "FAT16", "FAT32"};
    std::printf("%u %u %u %s\n", volume.bytesPerCluster(), volume.freeClusters(),
                volume.totalClusters(), types[static_cast<int>(volume.fatType())]);
    return 0;
  }
  if (command == "ls") {
    std::vector<Entry> entries;
    if (!volume.list(args.empty() ? "" : args[0], entries)) return volumeFailure(volume, "ls");
    for (const Entry& e : entries) {
      std::printf("%s\t%s\t%02x\t%u\t%u\t%u\n", e.name.c_str(), e.shortName.c_str(), e.attributes,
                  e.size, e.dosDate, e.dosTime);
    }
    return 0;
  }
  if (command == "cat") {
    if (args.size() != 1) return usage();
    auto r = volume.openRead(args[0]);
    if (!r) return volumeFailure(volume, args[0]);
    std::vector<uint8_t> buffer(65536);
    while (size_t got = r->read(buffer)) std::fwrite(buffer.data(), 1, got, stdout);
    return r->failed() ? failWith("read failed") : 0;
  }
  if (command == "put") {
    if (args.size() < 2) return usage();
    std::vector<Job> jobs;
    for (size_t i = 1; i < args.size(); ++i) {
      size_t eq = args[i].find('=');
      if (eq == std::string::npos) return usage();
      jobs.push_back(Job{args[i].substr(0, eq), args[i].substr(eq + 1)});
    }
    return putBatch(volume, args[0], jobs);
  }
  if (command == "fill") {
    if (args.size() < 2) return usage();
    for (size_t i = 1; i < args.size(); ++i) {
      int rc = putBatch(volume, args[0], {Job{baseName(args[i]), args[i]}});
      if (rc != 0) return rc;
    }
    return 0;
  }
  if (command == "mkdir") {
    if (args.size() != 1) return usage();
    return volume.makeDirectory(args[0]) ? 0 : volumeFailure(volume, args[0]);
  }
  if (command == "rm") {
    if (args.size() != 1) return usage();
    auto e = volume.lookup(args[0]);
    if (!e) return volumeFailure(volume, args[0]);
    if (!volume.remove(*e) || !volume.close()) return volumeFailure(volume, args[0]);
    return 0;
  }
  return usage();
}
