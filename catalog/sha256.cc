/*
 * Wraps an OpenSSL digest context behind a single flag, ok_. A failed step or a finished digest
 * clears it, and updates are then ignored until reset starts afresh.
 */
#include "catalog/sha256.h"

#include <openssl/evp.h>

namespace qd {

namespace {

// Fetched once: an implicit fetch on every file costs more than hashing a
// small one.
const EVP_MD* sha256Method() {
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
  ok_ = context_->md != nullptr && sha256Method() != nullptr &&
        EVP_DigestInit_ex(context_->md, sha256Method(), nullptr) == 1;
}

void Sha256::update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_->md, data, size) == 1;
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(context_->md, digest, &length) != 1) {
    ok_ = false;
    return "";
  }
  // A finalised context takes no more data, so a second call returns "" too.
  ok_ = false;
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of each byte comes first: 0xe3 gives "e3".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

}  // namespace qd
