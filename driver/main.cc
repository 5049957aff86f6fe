// Entry point of both programs; QD_MOVER picks the build's variant values.
#include <string>
#include <vector>

#include "dos/drives.h"
#include "dos/posix_dos.h"
#include "driver/driver.h"

#if QD_MOVER
static constexpr qd::Variant kVariant = qd::kMoverVariant;
#else
static constexpr qd::Variant kVariant = qd::kCopierVariant;
#endif

int main(int argc, char** argv) {
  qd::PosixDos host;
  std::unique_ptr<qd::Drives> dos = qd::drivesFromEnvironment(host);
  // The drives a plan runs on; nothing of it is opened unless one is asked for.
  qd::Rehearsal rehearsal(host, *dos);
  qd::Run run(*dos, kVariant);
  int code = qd::runProgram(run, std::vector<std::string>(argv, argv + argc), &rehearsal);
  dos->flushOut();
  return code;
}
