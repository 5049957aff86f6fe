// SHA-256 of a stream of bytes, through OpenSSL's libcrypto (which uses the
// processor's SHA instructions where it has them).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qd {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts a new digest.
  void reset();
  // False once the library failed (then `hex` is "").
  bool ok() const { return ok_; }
  void update(const void* data, size_t size);
  // The digest of everything given, as 64 lower-case hex digits; "" after a
  // failure. The hash cannot be fed afterwards, until `reset`.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = false;
};

}  // namespace qd
