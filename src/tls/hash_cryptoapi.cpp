#include "tls/hash.h"

#include <windows.h>
#include <wincrypt.h>

namespace mv {

namespace {

// The enhanced RSA and AES provider is the one of the classic providers that has SHA-256; a
// verify-only context needs no key container.
HCRYPTPROV hash_provider() {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return 0;
  }
  return prov;
}

}  // namespace

uint64_t hash_length(HashAlgorithm alg) { return alg == HashAlgorithm::md5 ? 16 : 32; }

bool hash_bytes(HashAlgorithm alg, const uint8_t* data, uint64_t len, uint8_t* out) {
  if (len > 0xFFFFFFFFu) return false;
  HCRYPTPROV prov = hash_provider();
  if (prov == 0) return false;
  HCRYPTHASH hash = 0;
  DWORD out_len = static_cast<DWORD>(hash_length(alg));
  bool ok = CryptCreateHash(prov, alg == HashAlgorithm::md5 ? CALG_MD5 : CALG_SHA_256, 0, 0,
                            &hash) != 0;
  if (ok && len > 0) ok = CryptHashData(hash, data, static_cast<DWORD>(len), 0) != 0;
  if (ok) ok = CryptGetHashParam(hash, HP_HASHVAL, out, &out_len, 0) != 0;
  ok = ok && out_len == hash_length(alg);
  if (hash != 0) CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  return ok;
}

bool hash_random_bytes(uint8_t* out, uint64_t len) {
  if (len > 0xFFFFFFFFu) return false;
  HCRYPTPROV prov = hash_provider();
  if (prov == 0) return false;
  bool ok = CryptGenRandom(prov, static_cast<DWORD>(len), out) != 0;
  CryptReleaseContext(prov, 0);
  return ok;
}

}  // namespace mv
