// An in-memory `Dos` for tests. It holds one drive C: whose paths are
// matched without regard to case, scripts every answer the logic relies on
// (free-space figures, heap count and refusals, keys, short reads and writes,
// failing opens, flushes, syncs and closes) and logs what was done.
//
// Optionally it models a series of disks behind one destination directory:
// the free space is the disk's capacity less what the files in that
// directory take, a write beyond it comes up short, and every key read
// (other than Ctrl-C) takes the full disk out and puts the next one in. A
// disk may come with files of its own, may lack the destination directory,
// or may be no disk at all (the bare mount point). The series' mount answers
// "/DISK", a bare mount point and every other directory "/".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dos/dos.h"

namespace qd {

class FakeDos : public Dos {
 public:
  struct Node {
    std::string name;  // the path as it was created
    FileStatus status;
    std::string data;
    Stamp stamp;
    uint16_t permissions = 0644;
    uint64_t inode = 0;  // a fresh number for every file created or added
  };

  // Faults for one stream. `shortAt` makes the n-th read or write call
  // (1-based) move one item less than asked; a write cut so, and every
  // failure injected below, reports `failure` as the stream's error.
  struct StreamFaults {
    bool failOpen = false;
    bool failSetBuffer = false;
    int shortAt = 0;
    IoResult failure = IoResult::kFailed;
    bool failFlush = false;
    bool failSync = false;
    bool failClose = false;
    bool failStamp = false;
    bool failPermissions = false;
    // What the medium keeps of a stamp that is set, instead of the stamp.
    std::optional<Stamp> stampKept;
    // Bytes a source holds beyond the size that its status reports.
    std::string extraBytes;
  };

  // One disk of the modelled series.
  struct Disk {
    uint16_t bytesPerSector = 512;
    uint16_t sectorsPerCluster = 1;
    uint32_t clusters = 0;              // free clusters when empty
    uint32_t entries = 0;               // entries the directory can hold; 0 for no limit
    std::map<std::string, Node> files;  // by key: what it holds when put in, and when taken out
    std::vector<std::string> links;     // keys of links on it that lead nowhere
    // Key of a directory that this disk lacks, with everything below it.
    std::string lacking;
    // No medium at all: the bare mount point, whose mount is the root's.
    bool bare = false;
    // No room for another entry of any kind (no free inode): no directory
    // can be made on it.
    bool noRoom = false;
  };
  // A file of the series' disks, to put into `Disk::files` by its key.
  static std::pair<std::string, Node> diskFile(const std::string& path, std::string data);

  FakeDos();
  ~FakeDos() override;

  // --- Setting up ---------------------------------------------------------
  void addFile(const std::string& path, std::string data, Stamp stamp = {1000, 0},
               bool readOnly = false);
  void addDirectory(const std::string& path);
  void addDevice(const std::string& path);
  // A symbolic link that leads nowhere: it holds its name and nothing else.
  void addDanglingLink(const std::string& path);
  Node* find(const std::string& path);
  // Answers of the free-space query, one per query; when used up, the last
  // one is repeated (or the modelled disk answers, if any).
  std::deque<DiskFreeInfo> freeAnswers;
  // Models disks in destination directory `dir` (as the program names it).
  void useDisks(const std::string& dir, std::vector<Disk> disks);
  std::vector<Disk> finishedDisks;  // disks taken out, then the one in the drive
  std::vector<Disk> allDisks() const;

  uint32_t freeHeapCount = 0x00FFFFF0;
  std::set<int> refuseAllocation;                  // 1-based allocation calls to refuse
  std::deque<int> keys;                            // key codes; none left means end of input
  std::map<std::string, StreamFaults> readFaults;  // by source path
  StreamFaults writeFaults;                        // for every created file
  bool failDirectorySync = false;
  bool failVolumeSync = false;
  std::set<int> failVolumeSyncs;  // 1-based volume syncs that fail
  // How many copies may wait for their commit before descriptorsShort
  // answers true; 0 for no limit.
  size_t descriptorLimit = 0;
  // Runs after every read from a source, with its key.
  std::function<void(const std::string&)> afterRead;
  // Runs before every rename, with both paths; a result other than kOk makes
  // the rename fail with it. The target may be made here to have it appear.
  std::function<IoResult(const std::string&, const std::string&)> beforeRename;
  // Runs before every removeSource, with the source's key.
  std::function<void(const std::string&)> beforeRemoveSource;
  // clockMillis answers `clock`, then moves it on by `clockStep`.
  uint64_t clock = 0;
  uint64_t clockStep = 0;

  // --- What happened ------------------------------------------------------
  std::string out, err, transcript;  // transcript interleaves both streams
  std::vector<std::string> log;      // "create X", "rename X Y", "remove X", ...
  std::vector<std::string> removed;
  int volumeSyncs = 0;
  int allocations = 0;
  size_t liveBlocks() const { return live_.size(); }
  size_t peakLiveBytes = 0;
  std::vector<std::pair<uint8_t, std::string>> freeQueries;  // drive, dir
  std::vector<std::string> kindAndSizeQueries;               // paths asked
  std::vector<std::string> liveStreams() const;

  // --- Dos ----------------------------------------------------------------
  DiskFreeInfo diskFree(uint8_t drive, const std::string& dirPath) override;
  uint8_t currentDrive() override { return 2; }
  std::optional<FileStatus> stat(const std::string& path) override;
  // As `stat`; the path is noted in `kindAndSizeQueries`.
  std::optional<FileStatus> statKindAndSize(const std::string& path) override {
    kindAndSizeQueries.push_back(path);
    return stat(path);
  }
  bool listDirectory(const std::string& dir, std::vector<DirEntry>& out) override;
  bool entryExists(const std::string& path) override;
  int makeDirectory(const std::string& path) override;
  std::string mediumMount(uint8_t drive, const std::string& dirPath) override;
  uint32_t freeHeap() override { return freeHeapCount; }
  void* heapAlloc(size_t bytes) override;
  void heapFree(void* block) override;
  std::unique_ptr<File> openRead(const std::string& path) override;
  std::unique_ptr<File> createTemp(const std::string& dir, const std::string& name,
                                   std::string& path, IoResult& result) override;
  IoResult rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  RemoveResult removeSource(const SourceRef& source) override;
  uint64_t clockMillis() override {
    uint64_t now = clock;
    clock += clockStep;
    return now;
  }
  int syncDirectory(const std::string& dir) override;
  int syncVolume(const std::string& dir) override;
  bool descriptorsShort() override {
    return descriptorLimit != 0 && temps_.size() >= descriptorLimit;
  }
  void setCleanupPath(const std::string& path) override { cleanupPath = path; }
  int readKey() override;
  void writeOut(std::string_view text) override;
  void writeErr(std::string_view text) override;
  void flushOut() override {}

  std::string cleanupPath;

  // The normalized key of a path on drive C:, "" for its root; false for
  // another drive.
  static bool keyOf(const std::string& path, std::string& key);
  // Clusters the files in the modelled destination directory take.
  uint32_t usedClusters() const;
  uint32_t freeClustersNow() const;

 private:
  friend class FakeFile;
  std::map<std::string, Node> nodes_;  // by key
  std::vector<std::string> order_;     // keys in creation order
  std::map<void*, size_t> live_;
  size_t liveBytes_ = 0;
  int tempCounter_ = 0;
  uint64_t nextInode_ = 0;
  std::set<std::string> temps_;  // keys of files createTemp made
  std::vector<Disk> pendingDisks_;
  bool disksInUse_ = false;
  Disk currentDisk_;
  std::string diskDirKey_;
  std::set<std::string> openStreams_;
  std::set<std::string> links_;  // keys of dangling links
  void putIn(const Disk& disk);
  bool inDiskDir(const std::string& key) const;
  bool inDiskDirName(const std::string& key) const;  // directly in the disk directory
  void forget(const std::string& key);
  void insert(const std::string& key, Node node);
};

}  // namespace qd
