/*
 * Passes pieces from the calling thread to one worker through a ring of slots, where an atomic
 * state says which side may touch a slot. Both sides walk the ring in the same order, which keeps
 * the pieces in sequence without a lock.
 */
#include "catalog/hash_pipe.h"

namespace qd {

// The thread member is declared last, so the slots and the hash exist before the worker starts.
HashPipe::HashPipe() : worker_([this] { work(); }) {}

HashPipe::~HashPipe() {
  // The worker waits on the slot after the last one it hashed: the stop
  // goes there once that slot is free.
  waitFree(slots_[next_]);
  slots_[next_].state.store(kStop, std::memory_order_release);
  slots_[next_].state.notify_all();
  worker_.join();
}

void HashPipe::waitFree(Slot& slot) {
  int state = slot.state.load(std::memory_order_acquire);
  while (state != kFree) {
    slot.state.wait(state, std::memory_order_acquire);
    state = slot.state.load(std::memory_order_acquire);
  }
}

void HashPipe::work() {
  int at = 0;
  while (true) {
    Slot& slot = slots_[at];
    slot.state.wait(kFree, std::memory_order_acquire);
    if (slot.state.load(std::memory_order_acquire) == kStop) return;
    hash_.update(slot.data, slot.size);
    slot.state.store(kFree, std::memory_order_release);
    slot.state.notify_all();
    at = (at + 1) % kSlots;
  }
}

void HashPipe::begin() {
  for (Slot& slot : slots_) waitFree(slot);
  hash_.reset();
}

int HashPipe::acquire() {
  waitFree(slots_[next_]);
  return next_;
}

void HashPipe::submit(const uint8_t* data, size_t size) {
  Slot& slot = slots_[next_];
  slot.data = data;
  slot.size = size;
  // The release store comes after both fields, so a worker that sees kQueued also sees them.
  slot.state.store(kQueued, std::memory_order_release);
  slot.state.notify_all();
  next_ = (next_ + 1) % kSlots;
}

std::string HashPipe::finish() {
  for (Slot& slot : slots_) waitFree(slot);
  return hash_.hex();
}

}  // namespace qd
