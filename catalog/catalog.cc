/*
 * Appends a tab-separated record of placed files to a catalog file. `begin` opens the file and
 * writes the header, `add` collects lines in pending_, and `commit` writes and syncs them in one
 * go. Escaping is done column by column, so the tabs and line ends added here stay the only ones.
 */
#include "catalog/catalog.h"

#include <ctime>

#include "dos/services.h"

namespace qd {

Catalog::Catalog(std::string path, MediumNamer medium, PathNamer stored)
    : path_(std::move(path)), medium_(std::move(medium)), stored_(std::move(stored)) {}

std::string Catalog::escape(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // '%' is escaped as well, so that the text can be decoded without doubt: a tab becomes %09, a
    // typed %09 becomes %2509. Bytes from 0x80 up pass unchanged.
    if (b < 0x20 || b == 0x7F || c == '%') {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Catalog::isoTime(const Stamp& stamp) {
  time_t seconds = static_cast<time_t>(stamp.seconds);
  struct tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr) return "?";
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = text;
  if (stamp.nanoseconds > 0 && stamp.nanoseconds < 1000000000) {
    // Adding 1,000,000,000 and cutting the leading 1 keeps the zeros in front: 5,000,000 becomes
    // 005000000 and then 005. The value is above zero, so the trimming stops at a digit.
    std::string fraction = std::to_string(stamp.nanoseconds + 1000000000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

bool Catalog::begin(int64_t startSeconds, std::string_view program,
                    const std::vector<std::string>& commandLine, std::string_view destination) {
  file_ = AppendFile::open(path_, nullptr);
  if (!file_) return false;
  std::string command;
  for (const std::string& arg : commandLine) {
    if (!command.empty()) command += ' ';
    command += arg;
  }
  std::string line = "#\t" + isoTime({startSeconds, 0}) + "\t" + escape(program) + "\t" +
                     escape(command) + "\t" + escape(destination) + "\n";
  return file_->write(line);
}

void Catalog::add(int disk, std::string_view target, uint64_t size, const Stamp& stamp,
                  std::string_view sha256) {
  // mediumDisk_ starts at 0 and disks at 1, so the first file asks for the name; later files reuse
  // it until the disk changes.
  if (disk != mediumDisk_) {
    mediumDisk_ = disk;
    mediumName_ = medium_ ? medium_(disk) : std::string();
  }
  pending_ += std::to_string(disk) + "\t" + escape(mediumName_) + "\t" +
              escape(stored_ ? stored_(std::string(target)) : std::string(target)) + "\t" +
              std::to_string(size) + "\t" + isoTime(stamp) + "\t" + std::string(sha256) + "\n";
}

HashPipe& Catalog::pipe() {
  if (!pipe_) pipe_ = std::make_unique<HashPipe>();
  return *pipe_;
}

void Catalog::reportFailure(Dos& dos) const {
  printErr(dos, "Catalog %s cannot be written.\n", escape(path_).c_str());
}

bool Catalog::commit() {
  std::string lines = std::move(pending_);
  pending_.clear();
  // With no lines there is no sync either, so a header may remain unsynced.
  if (lines.empty()) return true;
  return file_ && file_->write(lines) && file_->sync();
}

}  // namespace qd
