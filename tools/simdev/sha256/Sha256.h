#pragma once
// vek::sim::Sha256: SHA-256 over OpenSSL's digest, for the simulator (what
// a device sends), the gateway (what a host received) and the tests and
// benchmarks that compare the two.
//
// Thread safety: one object per thread; hex_of is stateless.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vek {
namespace sim {

class Sha256 {
 public:
  Sha256() : m_ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(const void* data, std::size_t n) {
    if (n > 0) EVP_DigestUpdate(m_ctx.get(), data, n);
  }
  // The digest as 64 lower-case hex digits; the object starts over.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_ctx.get(), digest, &len);
    EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }
  static std::string hex_of(const void* data, std::size_t n) {
    Sha256 h;
    h.update(data, n);
    return h.hex();
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_ctx;
};

}  // namespace sim
}  // namespace vek
