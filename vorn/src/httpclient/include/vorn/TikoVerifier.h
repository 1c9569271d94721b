// Verifies the ticket a request carries: the "X-Tiko" headers signed with a
// DSA key of the ticket service. A ticket needs a signature header and an
// expiration header, an expiry in the future, and a signature over the SHA-1
// digest of its other headers that one of the service's public keys accepts.
// The keys are fetched from the ticket service and cached process-wide with
// a time to live. The HTTP service calls this for handlers that take tickets.
#pragma once

#include <vorn/Export.h>

#include <map>
#include <set>
#include <string>

namespace vorn {

class HttpHeader2;

class QRVQD_API TikoVerifier {
 public:
  enum tiko_errno {
    OK_TICKET = 0,
    MALFORMED_TICKET = 1,
    NO_SIGNATURE = 2,
    EXPIRED_TICKET = 3,
    NO_KEYS = 4
  };

  // Collects the headers whose names begin with "X-Tiko" (any case) and
  // verifies them; `error` (may be null) receives the reason of a failure.
  static tiko_errno verify_tiko_ticket(const HttpHeader2& headers, std::string* error);
  // Ticket headers with lower-case names.
  static tiko_errno verify_tiko_ticket(const std::map<std::string, std::string>& headers,
                                       std::string* error);

  // Installs PEM public keys; on success `pem_keys` receives the old ones.
  // 0 installed or unchanged; 1, 2, 3 a key could not be read (cache unchanged).
  static int swap_keys(std::set<std::string>& pem_keys);
  // Time to live of the cached keys, never below 870 seconds.
  static void set_key_cache_ttl(unsigned int seconds);
  // The ticket service's "host[:port]" from which keys are fetched.
  static void set_key_service_host(const std::string& host_port);
};

}  // namespace vorn
