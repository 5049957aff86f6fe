// Entry point of both programs; QD_MOVER picks the build's variant values.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "dos/drives.h"
#include "dos/posix_dos.h"
#include "driver/driver.h"
#include "run/targets.h"

#if QD_MOVER
static constexpr qd::Variant kVariant = qd::kMoverVariant;
#else
static constexpr qd::Variant kVariant = qd::kCopierVariant;
#endif

int main(int argc, char** argv) {
  qd::PosixDos host;
  std::unique_ptr<qd::Drives> dos = qd::drivesFromEnvironment(host, kVariant.deletesSource);
  // The drives a plan runs on; nothing of it is opened unless one is asked for.
  qd::Rehearsal rehearsal(host, *dos);
  qd::Run run(*dos, kVariant);
  // Where each file goes is recorded when SPACEWISE_CATALOG names a file:
  // a FAT drive's medium by its image path, a host volume by its mount
  // point and identity.
  std::unique_ptr<qd::Catalog> catalog;
  if (const char* path = std::getenv("SPACEWISE_CATALOG"); path != nullptr && *path != '\0') {
    catalog = std::make_unique<qd::Catalog>(
        path,
        [&run, &host, &dos](int) {
          qd::FatDrive* fat = run.destDrive.empty() ? nullptr : dos->fatDrive(run.destDrive[0]);
          if (fat != nullptr) return fat->mediumPath();
          std::string mount = host.mediumMount(qd::driveNumberOf(run), run.destPath);
          std::string identity = qd::volumeIdentity(mount);
          return identity.empty() ? mount : mount + " " + identity;
        },
        // The run never changes its working directory: it is asked for once.
        [&run, &dos, cwd = qd::workingDirectory()](const std::string& target) {
          bool fat = !run.destDrive.empty() && dos->fatDrive(run.destDrive[0]) != nullptr;
          return fat ? target : qd::hostAbsolutePath(target, cwd);
        });
    run.catalog = catalog.get();
  }
  int code = qd::runProgram(run, std::vector<std::string>(argv, argv + argc), &rehearsal);
  dos->flushOut();
  // A run whose lines were lost (its log on a full disk, a reader gone)
  // has not told what it did: it does not end as if it had.
  if (int error = host.outputError(); error != 0) {
    host.writeErr(std::string("\n") + kVariant.programName +
                  ": error writing standard output: " + std::strerror(error) + "\n");
    if (code == 0) code = 1;
  }
  return code;
}
