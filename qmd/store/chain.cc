// SHA-256 through OpenSSL's EVP interface (the low-level SHA256_* calls are
// deprecated in OpenSSL 3). A failure of the digest itself means the library
// is broken, not that the input was bad, so it aborts.
#include "store/chain.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qmd::store {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Accumulates the big-endian fields of one hash input.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) Fail();
  }
  void Bytes(const void* data, size_t size) {
    if (size != 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) Fail();
  }
  void Be(uint64_t value, int width) {
    unsigned char buf[8];
    for (int i = 0; i < width; ++i)
      buf[i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    Bytes(buf, static_cast<size_t>(width));
  }
  ChainHash Finish() {
    ChainHash out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size()) Fail();
    return out;
  }

 private:
  [[noreturn]] static void Fail() {
    std::fputs("qmd: SHA-256 digest failed\n", stderr);
    std::abort();
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace

ChainHash ChainStart(std::string_view guid) {
  Digest d;
  static constexpr std::string_view kDomain = "vqm-chain-1";
  d.Bytes(kDomain.data(), kDomain.size());
  d.Bytes(guid.data(), guid.size());
  return d.Finish();
}

ChainHash ChainNext(const ChainHash& previous, uint64_t idx, int64_t t_us, uint32_t stream,
                    uint64_t seq, std::span<const unsigned char> data) {
  Digest d;
  d.Bytes(previous.data(), previous.size());
  d.Be(idx, 8);
  d.Be(static_cast<uint64_t>(t_us), 8);
  d.Be(stream, 4);
  d.Be(seq, 8);
  d.Be(data.size(), 8);
  d.Bytes(data.data(), data.size());
  return d.Finish();
}

ChainHash ChainSeal(const ChainHash& last, int64_t end_us, uint64_t count) {
  Digest d;
  d.Bytes(last.data(), last.size());
  d.Bytes("seal", 4);
  d.Be(static_cast<uint64_t>(end_us), 8);
  d.Be(count, 8);
  return d.Finish();
}

}  // namespace qmd::store
