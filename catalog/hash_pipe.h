// SHA-256 of a copy's bytes on a second thread, while the copy goes on.
//
// The copy reads each piece into one of kSlots buffers of its own, hands
// the piece over and writes it out; the worker hashes the pieces in the
// order they were handed over, straight from those buffers. A buffer is
// filled again only once the worker is done with it (`acquire` waits for
// that), so hashing a large file costs about as long as copying it, not
// twice as long.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "catalog/sha256.h"

namespace qd {

class HashPipe {
 public:
  static constexpr int kSlots = 4;

  HashPipe();
  // Stops the worker; pieces still queued are dropped.
  ~HashPipe();
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Starts the digest of a new file (after any `finish`).
  void begin();
  // The slot whose buffer the copy may fill next, once the worker has let
  // go of it (0 .. kSlots - 1, in turn).
  int acquire();
  // Hands over the `size` bytes at `data` in the slot `acquire` gave; they
  // must stay as they are until that slot is acquired again.
  void submit(const uint8_t* data, size_t size);
  // Waits until every piece is hashed and returns the digest as 64 hex
  // digits; "" when the library failed.
  std::string finish();

 private:
  struct Slot {
    std::atomic<int> state{0};  // kFree, kQueued or kStop
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  static constexpr int kFree = 0;
  static constexpr int kQueued = 1;
  static constexpr int kStop = 2;

  void work();
  void waitFree(Slot& slot);

  Slot slots_[kSlots];
  Sha256 hash_;  // fed by the worker only while pieces are queued
  int next_ = 0;
  std::thread worker_;
};

}  // namespace qd
