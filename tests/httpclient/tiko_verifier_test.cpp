/*
 * Tests the ticket verifier end to end with real DSA keys: two keys are made once per suite,
 * tickets are built as lower-cased header maps, signed over SHA-1 and carried in HTTP headers, and
 * verify_tiko_ticket is checked for its result code and error text. Each test starts by calling
 * swap_keys with no keys; a test then installs PEM keys directly or points the verifier at a
 * ScriptedServer that serves an XML key document. The key service host and the cache time to live
 * are process-wide verifier state that outlives a test, so tests that change the time to live put
 * it back. The last test covers the helpers that mask signatures and credential headers.
 */
#include <vorn/HttpHeader2.h>
#include <vorn/TikoVerifier.h>
#include <vorn/tiko_utils.h>
#include <vorn/utils/base64.h>

#include "httpclient/tiko_verifier_internal.h"
#include "log_capture.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vorn {
namespace {

using testing_http::ScriptedServer;

// Lets std::unique_ptr release an EVP_PKEY through EVP_PKEY_free instead of delete.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Key generation takes two steps: 1024-bit DSA parameters first, then a key built from them.
// Failures are only reported with EXPECT, so the test goes on and may get a null Key.
Key make_dsa_key() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr);
  EVP_PKEY* params = nullptr;
  EXPECT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024), 1);
  EXPECT_EQ(EVP_PKEY_paramgen(pctx, &params), 1);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  EXPECT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
  EVP_PKEY_CTX_free(kctx);
  // The parameter object is freed once the key has been generated from it.
  EVP_PKEY_free(params);
  return Key(key);
}

// A P-256 EC key, used only as a well-formed key of a type the verifier must refuse; its calls are
// not checked.
Key make_ec_key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Key(key);
}

// Returns the PEM text of the public half, the form that swap_keys takes.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string
  // before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Signs the ticket headers (lower-cased names, sorted, without the
// signature) the way the ticket service does; returns base64 text.
std::string sign(EVP_PKEY* key, const std::map<std::string, std::string>& ticket) {
  // std::map iterates in key order, so the lines come out sorted; ticket(600) yields
  // "x-tiko-expiration:<t>\r\nx-tiko-serial:7\r\nx-tiko-username:u\r\n".
  std::string text;
  for (const auto& kv : ticket) text += kv.first + ":" + kv.second + "\r\n";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned dlen = 0;
  EVP_Digest(text.data(), text.size(), digest, &dlen, EVP_sha1(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  size_t siglen = 0;
  // The first call, with a null buffer, only sets siglen to the largest signature size; the second
  // writes the signature and sets siglen to its real length, which can be shorter, hence the
  // resize.
  EVP_PKEY_sign(ctx, nullptr, &siglen, digest, dlen);
  std::string sig(siglen, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &siglen, digest, dlen);
  EVP_PKEY_CTX_free(ctx);
  sig.resize(siglen);
  // The buffer is sized by base64_encode_size and then cut to the count that base64_encode
  // returns.
  std::string out(base64_encode_size(sig.size(), false), '\0');
  out.resize(base64_encode(&out[0], sig.data(), sig.size(), false));
  return out;
}

class TikoVerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The keys are released into raw pointers shared by every test and freed in TearDownTestSuite.
    s_a = make_dsa_key().release();
    s_b = make_dsa_key().release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(s_a);
    EVP_PKEY_free(s_b);
  }
  void SetUp() override { install({}); }

  static int install(std::set<std::string> keys) { return TikoVerifier::swap_keys(keys); }

  // The expiration is the current time plus expires_in seconds, as decimal text.
  static std::map<std::string, std::string> ticket(long expires_in) {
    return {{"x-tiko-username", "u"},
            {"x-tiko-serial", "7"},
            {"x-tiko-expiration", std::to_string(static_cast<long>(::time(nullptr)) + expires_in)}};
  }

  // Header names are set in mixed letter case, while the signed map uses lower-case names, so
  // verification must match names without regard to case; Accept is an extra header outside the
  // signed set.
  static HttpHeader2 signed_header(EVP_PKEY* key, long expires_in = 600) {
    auto t = ticket(expires_in);
    HttpHeader2 h;
    h.set_helper("X-Tiko-UserName", t["x-tiko-username"]);
    h.set_helper("X-TIKO-Serial", t["x-tiko-serial"]);
    h.set_helper("X-Tiko-Expiration", t["x-tiko-expiration"]);
    h.set_helper("X-TikoSig-Dsa1024", sign(key, t));
    h.set_helper("Accept", "*/*");
    return h;
  }

  static EVP_PKEY* s_a;
  static EVP_PKEY* s_b;
};
EVP_PKEY* TikoVerifierTest::s_a = nullptr;
EVP_PKEY* TikoVerifierTest::s_b = nullptr;

// Each case adds one header, so the table shows the order of the checks: signature present, then
// expiration present, then not expired, then signature valid. "abc" is never a valid signature.
TEST_F(TikoVerifierTest, MissingOrExpiredHeadersAreRefusedInOrder) {
  ASSERT_EQ(install({pem_of(s_a)}), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    TikoVerifier::tiko_errno result;
    const char* error;
  } cases[] = {
      {"nothing", {}, TikoVerifier::NO_SIGNATURE, "No DSA1024 signature found"},
      {"no expiration",
       {{"x-tikosig-dsa1024", "abc"}},
       TikoVerifier::MALFORMED_TICKET,
       "No expiration header found"},
      {"expires now",
       {{"x-tikosig-dsa1024", "abc"},
        {"x-tiko-expiration", std::to_string(static_cast<long>(::time(nullptr)))}},
       TikoVerifier::EXPIRED_TICKET,
       "Ticket is expired"},
      // The farthest past a number can name, and beyond: the reader
      // saturates these to the least 64-bit value.
      {"least value",
       {{"x-tikosig-dsa1024", "abc"}, {"x-tiko-expiration", "-9223372036854775808"}},
       TikoVerifier::EXPIRED_TICKET,
       "Ticket is expired"},
      {"beyond the least value",
       {{"x-tikosig-dsa1024", "abc"}, {"x-tiko-expiration", "-99999999999999999999999"}},
       TikoVerifier::EXPIRED_TICKET,
       "Ticket is expired"},
      {"bad signature",
       {{"x-tikosig-dsa1024", "abc"},
        {"x-tiko-expiration", std::to_string(static_cast<long>(::time(nullptr)) + 60)}},
       TikoVerifier::MALFORMED_TICKET,
       "Failed to verify ticket"},
  };
  // error is declared inside the loop, so each case starts from an empty string.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(TikoVerifier::verify_tiko_ticket(c.headers, &error), c.result) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(TikoVerifierTest, GenuineTicketInAnyLetterCasePasses) {
  ASSERT_EQ(install({pem_of(s_a)}), 0);
  std::string error;
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), &error), TikoVerifier::OK_TICKET)
      << error;
  // A null error pointer is accepted.
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), nullptr), TikoVerifier::OK_TICKET);

  // Changing the username after signing breaks the signature, and s_b's ticket fails because only
  // s_a is installed.
  HttpHeader2 tampered = signed_header(s_a);
  tampered.set_helper("x-tiko-username", "mallory");
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(tampered, &error), TikoVerifier::MALFORMED_TICKET);
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_b), &error),
            TikoVerifier::MALFORMED_TICKET);
}

TEST_F(TikoVerifierTest, AnyCachedKeyMayAccept) {
  ASSERT_EQ(install({pem_of(s_a), pem_of(s_b)}), 0);
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_b), nullptr), TikoVerifier::OK_TICKET);
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), nullptr), TikoVerifier::OK_TICKET);
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_b), nullptr), TikoVerifier::OK_TICKET);
}

// Text that is not a key and a key of the wrong type get different nonzero codes; afterwards the
// s_a ticket still passes, so a refused set does not replace the cached one.
TEST_F(TikoVerifierTest, KeysThatCannotBeReadLeaveTheCacheUnchanged) {
  ASSERT_EQ(install({pem_of(s_a)}), 0);
  std::set<std::string> garbage = {"not a key"};
  EXPECT_EQ(TikoVerifier::swap_keys(garbage), 2);
  Key ec = make_ec_key();
  std::set<std::string> wrong_type = {pem_of(ec.get())};
  EXPECT_EQ(TikoVerifier::swap_keys(wrong_type), 3);
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), nullptr), TikoVerifier::OK_TICKET);
}

// A time to live of 60 is raised to 870, while 3600 is kept; the final call puts the process-wide
// value back.
TEST_F(TikoVerifierTest, CacheTimeToLiveHasAFloor) {
  TikoVerifier::set_key_cache_ttl(60);
  EXPECT_EQ(tiko_detail::key_cache_ttl(), 870u);
  TikoVerifier::set_key_cache_ttl(3600);
  EXPECT_EQ(tiko_detail::key_cache_ttl(), 3600u);
  TikoVerifier::set_key_cache_ttl(870);
}

// Blank space surrounds each PEM, so the document reader has to trim the contents.
std::string key_document(const std::vector<std::string>& pems) {
  std::string xml = "<KeyList>";
  for (const auto& p : pems) xml += "<Key><contents>\n  " + p + "  \n</contents></Key>";
  return xml + "</KeyList>";
}

// Answers one request with HTTP/1.0 and no Content-Length, so the body ends when the server closes
// the socket after the handler returns. The document pointer has to outlive the server.
ScriptedServer::Handler serve(const std::string* document) {
  return [document](int, int fd, ScriptedServer& s) {
    if (s.read_request(fd).empty()) return;
    ScriptedServer::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + *document);
  };
}

TEST_F(TikoVerifierTest, KeysAreFetchedOverHttpWhenNoneAreCached) {
  const std::string doc = key_document({pem_of(s_a)});
  ScriptedServer server(serve(&doc));
  TikoVerifier::set_key_service_host(server.host());
  std::string error;
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), &error), TikoVerifier::OK_TICKET)
      << error;
  // Exactly one fetch, an HTTP/1.0 GET of the key path with Connection: close.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0];
  EXPECT_EQ(req.find("GET /api-tiko/pubKey HTTP/1.0\r\n"), 0u);
  EXPECT_NE(req.find("Connection: close\r\n"), std::string::npos);
  // Within the time to live the cached keys serve without another fetch.
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), &error), TikoVerifier::OK_TICKET);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TikoVerifierTest, EmptyKeyDocumentDoesNotEmptyTheCache) {
  ASSERT_EQ(install({pem_of(s_a)}), 0);
  const std::string doc = key_document({});
  ScriptedServer server(serve(&doc));
  TikoVerifier::set_key_service_host(server.host());
  // Ages the cache past its time to live so the next verification fetches again; the empty
  // document is fetched once and the s_a key still serves.
  tiko_detail::age_key_cache(100000);
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), nullptr), TikoVerifier::OK_TICKET);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A broken document leaves no keys; the second call fetches again, so a failed fetch is not
// remembered.
TEST_F(TikoVerifierTest, FailedFetchWithoutKeysReportsNoKeysAndRetriesNextTime) {
  const std::string doc = "<broken";
  ScriptedServer server(serve(&doc));
  TikoVerifier::set_key_service_host(server.host());
  std::string error;
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), &error), TikoVerifier::NO_KEYS);
  EXPECT_EQ(error, "Unable to retrieve keys");
  EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), &error), TikoVerifier::NO_KEYS);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The key document is the ticket service's text, fetched without any
// protection on the way: the lines that quote a document that cannot be
// used show its control bytes escaped and a long one cut short, never a
// forged line or a terminal sequence.
TEST_F(TikoVerifierTest, UnusableKeyDocumentsReachTheLogEscapedAndCutShort) {
  // The forged tail carries a line feed, a carriage return and an escape sequence; shown is how
  // the log must quote them.
  const std::string forged = "\nFORGED line\r\x1b[2J";
  const std::string shown = "\\x0AFORGED line\\x0D\\x1B[2J";
  const struct {
    const char* name;
    std::string document;
    std::string shown;
  } cases[] = {
      {"not XML", "<broken" + forged, "document: <broken" + shown},
      {"key without contents", "<Keys><Key>" + forged + "</Key></Keys>",
       "<Keys><Key>" + shown + "</Key></Keys>"},
      {"no key", "<Keys>" + forged + "</Keys>", "<Keys>" + shown + "</Keys>"},
      {"long document", "<Keys>" + std::string(100000, ' ') + "</Keys>",
       " ... (99885 more bytes not shown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one test, so the cache is reset before each one to force a fetch.
    install({});
    ScriptedServer server(serve(&c.document));
    TikoVerifier::set_key_service_host(server.host());
    qrvqd_test::LogCapture logs;
    EXPECT_EQ(TikoVerifier::verify_tiko_ticket(signed_header(s_a), nullptr), TikoVerifier::NO_KEYS);
    EXPECT_TRUE(logs.contains(c.shown));
    // Every captured line, not only the matching one, must be free of escape, line feed and
    // carriage return, and shorter than 1024 bytes.
    for (const std::string& l : logs.lines()) {
      EXPECT_EQ(l.find_first_of("\x1b\n\r"), std::string::npos) << l;
      EXPECT_LT(l.size(), 1024u);
    }
  }
}

TEST(TikoCensoring, SignaturesAndCredentialsAreMasked) {
  // A signature keeps at most its first five characters followed by "...", so "abc" stays whole
  // and "" becomes "...".
  EXPECT_EQ(censor_tiko_signature("abc"), "abc...");
  EXPECT_EQ(censor_tiko_signature(""), "...");
  EXPECT_EQ(censor_tiko_signature("MCwCFQCabcdefghijk"), "MCwCF...");
  struct Case {
    const char* name;
    bool credential;
  } cases[] = {
      {"Authorization", true},    {"proxy-authorization", true}, {"Cookie", true},
      {"Set-Cookie", true},       {"X-TikoSig-DSA1024", true},   {"X-Auth-Token", true},
      {"X-Password", true},       {"Client-Secret", true},       {"Accept", false},
      {"X-Tiko-Username", false}, {"X-Qrv-QrvSessionId", true},  {"x-qrv-auth-token", true},
      {"X-Qrv-Password", true},   {"X-Qrv-Username", false}};
  // The cases mix letter cases, so credential names are matched without regard to case; username
  // headers are not credentials.
  for (const auto& c : cases) EXPECT_EQ(is_credential_header(c.name), c.credential) << c.name;
  EXPECT_EQ(censor_header_value("Cookie", "a=b"), "[censored]");
  EXPECT_EQ(censor_header_value("Accept", "x"), "x");
}

}  // namespace
}  // namespace vorn
