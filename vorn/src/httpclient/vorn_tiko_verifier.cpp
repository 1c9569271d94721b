// Ticket verification against the ticket service's cached DSA public keys.
#include <vorn/TikoVerifier.h>

#include <vorn/HttpClient3.h>
#include <vorn/HttpHeader2.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>
#include <vorn/utils/base64.h>
#include <vorn/utils/string_utils.h>

#include "httpclient/HttpClientTexts.h"
#include "httpclient/tiko_verifier_internal.h"
#include "util/printable_excerpt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <tinyxml.h>

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <vector>

namespace vorn {

namespace {

const unsigned k_min_ttl = 870;
unsigned TIKO_KEYS_TTL = k_min_ttl;
pthread_mutex_t s_tiko_verifier_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

const char k_signature[] = "x-tikosig-dsa1024";
const char k_expiration[] = "x-tiko-expiration";
const char k_key_path[] = "/api-tiko/pubKey";

struct Guard {
  Guard() { pthread_mutex_lock(&s_tiko_verifier_lock); }
  ~Guard() { pthread_mutex_unlock(&s_tiko_verifier_lock); }
};

std::string& key_service_host() {
  static std::string host;
  return host;
}

}  // namespace

// The cache: the installed PEM texts and their key handles, in trial order.
class VerifierData {
 public:
  ~VerifierData() { free_keys(dsa_keys); }

  int swap_keys(std::set<std::string>& new_keys) {
    // An identical set returns 0 without re-parsing, so a fetch that brings back the same texts
    // keeps the existing key handles and their trial order.
    if (new_keys == pem_keys) return 0;
    std::vector<EVP_PKEY*> converted;
    for (const std::string& text : new_keys) {
      // Each PEM text becomes a read-only memory BIO; the BIO is freed right after parsing, so
      // nothing else needs to own it.
      BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
      if (bio == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::MALLOC_FAILURE_IN_BIO_NEW_MEM);
        free_keys(converted);
        return 1;
      }
      EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (key == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::UNABLE_TO_READ_PEM_ENCODING_FOR << text);
        free_keys(converted);
        return 2;
      }
      // Only DSA keys are accepted; a single non-DSA key rejects the whole set and the installed
      // keys stay as they were.
      if (EVP_PKEY_get_base_id(key) != EVP_PKEY_DSA) {
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::UNABLE_TO_ALLOCATE_DSA_FOR_TIKO << text);
        EVP_PKEY_free(key);
        free_keys(converted);
        return 3;
      }
      converted.push_back(key);
    }
    // The old handles are freed only after every new text has converted, so a failure partway
    // through never leaves the cache half-replaced; the swap hands the caller's set the old texts.
    free_keys(dsa_keys);
    dsa_keys.swap(converted);
    pem_keys.swap(new_keys);
    return 0;
  }

  static void free_keys(std::vector<EVP_PKEY*>& keys) {
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    keys.clear();
  }

  std::set<std::string> pem_keys;
  std::vector<EVP_PKEY*> dsa_keys;
  time_t last_fetch_time = 0;
};

namespace {

VerifierData* s_verifier_data = nullptr;

// At static destruction this deletes the cache under the lock, so no verifier can still be walking
// its key list.
struct VerifierCleaner {
  ~VerifierCleaner() {
    Guard g;
    delete s_verifier_data;
    s_verifier_data = nullptr;
  }
} s_verifier_cleaner;

// The cache is created lazily on first use; every caller holds the lock, which guards this pointer
// too.
VerifierData& data() {
  if (s_verifier_data == nullptr) s_verifier_data = new VerifierData();
  return *s_verifier_data;
}

// Null or all-whitespace text yields an empty string; otherwise only the outer whitespace is
// removed.
std::string trimmed(const char* text) {
  std::string s(text != nullptr ? text : "");
  const char* ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The ticket service speaks plain HTTP only; the keys it returns are public
// and every ticket is still checked against them, but the fetch itself is
// not protected against tampering on the network.
bool fetch_keys(const std::string& host, std::set<std::string>* keys) {
  const std::string url = std::string("http://") + host + k_key_path;
  HttpRequest2 req(url);
  req.method(HTTPMETHOD_GET);
  req.version(HTTPVERSION_10);
  req.header().set_connection_close();
  req.header().set_helper("Connection", "close");
  HttpResponse2 rsp;
  HttpClient3 client;
  if (client.send_request(rsp, req, 5) != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_GET_FAILED_FOR_URL << url);
    return false;
  }
  if (rsp.status() != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ERROR_IN_RSP_FROM << url << HttpClientText::COLON_SEP
                                                               << static_cast<int>(rsp.status()));
    return false;
  }
  return tiko_detail::parse_key_document(std::string(rsp.body().c_str(), rsp.body().size()), keys);
}

}  // namespace

namespace tiko_detail {

bool parse_key_document(const std::string& body, std::set<std::string>* keys) {
  // The document is the ticket service's text, fetched unprotected: the
  // lines that quote it show it escaped and cut short, so that it can
  // neither forge log lines nor fill the log.
  const PrintableExcerpt shown = printable_excerpt(body);
  // Whitespace condensing is turned off, a setting that applies to all of TinyXML, so the line
  // breaks inside each PEM body survive parsing.
  TiXmlBase::SetCondenseWhiteSpace(false);
  TiXmlDocument doc;
  doc.Parse(body.c_str());
  if (doc.Error()) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::FAILED_TO_PARSE_TIKO_XML_ERR
                                 << doc.ErrorDesc() << HttpClientText::DOCUMENT_TAIL << shown);
    return false;
  }
  const TiXmlElement* root = doc.FirstChildElement();
  if (root == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::FAILED_TO_PARSE_TIKO_XML_DOCUMENT << shown);
    return false;
  }
  // Keys are the "Key" children of the root element, and each one must have a "contents" child;
  // because the target is a set, duplicate texts collapse into one.
  for (const TiXmlElement* key = root->FirstChildElement("Key"); key != nullptr;
       key = key->NextSiblingElement("Key")) {
    const TiXmlElement* contents = key->FirstChildElement("contents");
    if (contents == nullptr) {
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::MISSING_CONTENTS_TAG_IN_TIKO_XML << shown);
      return false;
    }
    keys->insert(trimmed(contents->GetText()));
  }
  // A document without keys is taken as a broken answer, not as the
  // withdrawal of every key: dropping the cache would refuse all tickets.
  if (keys->empty()) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::NO_KEYS_IN_TIKO_XML_DOCUMENT << shown);
    return false;
  }
  return true;
}

}  // namespace tiko_detail

namespace {

bool verify_with(EVP_PKEY* key, const unsigned char* sig, size_t sig_len,
                 const unsigned char* digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx == nullptr) return false;
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_verify(ctx, sig, sig_len, digest, 20) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

TikoVerifier::tiko_errno TikoVerifier::verify_tiko_ticket(const HttpHeader2& headers,
                                                          std::string* error) {
  std::map<std::string, std::string> ticket;
  for (const auto& line : headers) {
    // Only names beginning with "X-Tiko", in any case, are kept, and they are lowercased so that
    // the lookups of k_signature and k_expiration match; emplace keeps the first value when a name
    // repeats.
    if (line.first.size() < 6 || ::strncasecmp(line.first.c_str(), "X-Tiko", 6) != 0) continue;
    std::string key(line.first);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ticket.emplace(key, line.second);
  }
  return verify_tiko_ticket(ticket, error);
}

TikoVerifier::tiko_errno TikoVerifier::verify_tiko_ticket(
    const std::map<std::string, std::string>& headers, std::string* error) {
  auto fail = [error](tiko_errno e, const char* text) {
    if (error != nullptr) *error = text;
    return e;
  };
  auto sig = headers.find(k_signature);
  if (sig == headers.end()) return fail(NO_SIGNATURE, "No DSA1024 signature found");
  auto exp = headers.find(k_expiration);
  if (exp == headers.end()) return fail(MALFORMED_TICKET, "No expiration header found");
  const int64_t expiry = fast_atoi64(exp->second.data(), exp->second.size());
  // Compared, never subtracted: an expiry near the least value would
  // overflow the difference and could pass as a ticket valid for ages.
  if (expiry <= static_cast<int64_t>(::time(nullptr)))
    return fail(EXPIRED_TICKET, "Ticket is expired");

  std::string signed_text;
  // The signed text is every ticket header except the signature, in the map's sorted name order,
  // each written as "name:value\r\n", for example "x-tiko-expiration:100\r\n".
  for (const auto& kv : headers) {
    if (kv.first == k_signature) continue;
    signed_text.append(kv.first).append(1, ':').append(kv.second).append("\r\n");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_len = 0;
  EVP_Digest(signed_text.data(), signed_text.size(), digest, &digest_len, EVP_sha1(), nullptr);

  const std::string& encoded = sig->second;
  // Each 4 base64 characters decode to at most 3 bytes, with 3 more bytes to spare: 64 characters
  // give a 51-byte buffer.
  std::vector<unsigned char> decoded(((encoded.size() + 3) / 4) * 3 + 3);
  const size_t sig_len = base64_decode(decoded.data(), encoded.data(), encoded.size());

  Guard guard;
  VerifierData& d = data();
  const time_t now = ::time(nullptr);
  // An empty cache always triggers a fetch. A TTL of 0xFFFFFFFF turns off refetching once keys are
  // held.
  bool fetch = d.dsa_keys.empty();
  if (!fetch && TIKO_KEYS_TTL != 0xFFFFFFFFu)
    fetch = static_cast<uint32_t>(now - d.last_fetch_time) > TIKO_KEYS_TTL;
  if (fetch) {
    // The time is stamped before the lock is released, so threads arriving during the fetch see a
    // fresh cache and do not start their own fetch (unless the cache is empty), and a failed fetch
    // is not retried until the TTL passes.
    d.last_fetch_time = now;
    const std::string host = key_service_host();
    // The network fetch runs without the lock, so other verifications keep using the current keys
    // meanwhile.
    pthread_mutex_unlock(&s_tiko_verifier_lock);
    std::set<std::string> keys;
    const bool ok = fetch_keys(host, &keys);
    pthread_mutex_lock(&s_tiko_verifier_lock);
    // The cache is looked up again after relocking rather than through d, since the cleaner may
    // have deleted it while the lock was released; a failed fetch keeps the old keys.
    if (ok) data().swap_keys(keys);
  }
  VerifierData& cache = data();
  for (size_t i = 0; i < cache.dsa_keys.size(); ++i) {
    if (verify_with(cache.dsa_keys[i], decoded.data(), sig_len, digest)) {
      // The matching key is moved to the front so the next ticket tries it first; pem_keys is a
      // set and is not affected by this order.
      if (i != 0) std::swap(cache.dsa_keys[0], cache.dsa_keys[i]);
      return OK_TICKET;
    }
  }
  // A failure with no keys at all is reported as NO_KEYS; with keys present, the ticket is
  // reported as MALFORMED_TICKET.
  if (cache.dsa_keys.empty()) return fail(NO_KEYS, "Unable to retrieve keys");
  return fail(MALFORMED_TICKET, "Failed to verify ticket");
}

int TikoVerifier::swap_keys(std::set<std::string>& pem_keys) {
  Guard g;
  VerifierData& d = data();
  // The fetch time is stamped, so keys installed here count as fresh for a whole TTL before the
  // next automatic fetch.
  d.last_fetch_time = ::time(nullptr);
  return d.swap_keys(pem_keys);
}

void TikoVerifier::set_key_cache_ttl(unsigned int seconds) {
  Guard g;
  // Values below 870 are raised to 870: for example, 100 becomes 870.
  TIKO_KEYS_TTL = seconds < k_min_ttl ? k_min_ttl : seconds;
}

void TikoVerifier::set_key_service_host(const std::string& host_port) {
  Guard g;
  key_service_host() = host_port;
}

}  // namespace vorn

namespace vorn {
namespace tiko_detail {

unsigned key_cache_ttl() {
  Guard g;
  return TIKO_KEYS_TTL;
}

void age_key_cache(time_t seconds) {
  Guard g;
  // Moving the fetch time back makes the next verification see an older cache, so a fetch happens
  // once the age passes the TTL.
  data().last_fetch_time -= seconds;
}

}  // namespace tiko_detail
}  // namespace vorn
