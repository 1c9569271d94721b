// The ticket verifier over received bytes: the first byte picks the key
// document of the ticket service (read, then installed as keys when it
// holds any) or a request's header block (parsed, then verified as a
// ticket). The key cache starts with one real DSA key and never fetches:
// the service host points nowhere and the keys never expire.
#include <vorn/HttpHeader2.h>
#include <vorn/Logger.h>
#include <vorn/TikoVerifier.h>

#include "httpclient/tiko_verifier_internal.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace {

std::string make_dsa_public_pem() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY* key = nullptr;
  if (pctx == nullptr || EVP_PKEY_paramgen_init(pctx) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) != 1 || EVP_PKEY_paramgen(pctx, &params) != 1)
    std::abort();
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_keygen(kctx, &key) != 1)
    std::abort();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  EVP_PKEY_free(params);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_CTX_free(pctx);
  return pem;
}

const std::set<std::string>& good_keys() {
  static const std::set<std::string> keys = [] {
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    vorn::TikoVerifier::set_key_service_host("127.0.0.1:1");
    vorn::TikoVerifier::set_key_cache_ttl(0xFFFFFFFFu);
    std::set<std::string> k{make_dsa_public_pem()};
    std::set<std::string> copy = k;
    if (vorn::TikoVerifier::swap_keys(copy) != 0) std::abort();
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::set<std::string>& good = good_keys();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::set<std::string> keys;
    if (vorn::tiko_detail::parse_key_document(text, &keys)) {
      if (keys.empty()) std::abort();
      vorn::TikoVerifier::swap_keys(keys);
      std::set<std::string> restore = good;
      if (vorn::TikoVerifier::swap_keys(restore) != 0) std::abort();
    }
    return 0;
  }
  vorn::HttpHeader2 header;
  size_t consumed = 0;
  header.deserialize(text.c_str(), &consumed);
  if (consumed > text.size()) std::abort();
  std::string error;
  const vorn::TikoVerifier::tiko_errno e = vorn::TikoVerifier::verify_tiko_ticket(header, &error);
  // Nobody holds the private key: no ticket can verify.
  if (e == vorn::TikoVerifier::OK_TICKET) std::abort();
  return 0;
}
