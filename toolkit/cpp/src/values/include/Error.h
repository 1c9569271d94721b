// The outcome of every consumer call: an error code and a description.
// Synchronous operations return one; asynchronous ones deliver one inside an
// Event. Success is equality with Error::NoError (code and text both): an
// Error with code QD_NO_ERROR and a description is a failure. Plain values,
// safe to copy and keep on any thread.
#pragma once

#include <string>

#include <vorn/Export.h>

namespace Quorvel {
namespace Datafeed {

class ErrorImpl;

class QRVQD_API Error {
 public:
  // What the consumer means by each code (QDConsumer.h lists the codes of
  // each call). The description says which check failed; match on the code.
  enum ErrorCode {
    QD_NO_ERROR = 0,
    QD_E_UNKNOWN = 1,                 // a request a component of the library did not know
    QD_E_NO_SERV = 2,                 // not used by the consumer
    QD_E_NOT_FOUND = 3,               // no such file, registration, descriptor or data port
    QD_E_RENAME = 4,                  // not used by the consumer
    QD_E_EXISTS = 5,                  // a subscription for the topic is pending or active
    QD_E_LIMIT = 6,                   // not used by the consumer
    QD_E_PROTOCOL = 7,                // a refused log-in, an answer that breaks the protocol,
                                      // a failed key exchange or cipher, a missing snapshot,
                                      // a recovery short of what the server announced
    QD_E_INVAL = 8,                   // a call in the wrong state (not logged in, already
                                      // connected, ...) or with a bad argument
    QD_E_RESOURCE = 9,                // the process ran out of descriptors or a socket
                                      // could not be set up
    QD_E_NO_CONN = 10,                // a peer cannot be reached, a send or read failed, or
                                      // the server ended the session
    QD_E_VERSION = 11,                // not used by the consumer
    QD_E_SHUTDOWN = 12,               // the consumer's component has not started or has ended
    QD_E_ACCESS = 13,                 // the service refused: credentials, subscription,
                                      // recovery; the password log-in failed (a TLS
                                      // failure: the description names the CA file or
                                      // the certificate check); or the log file could
                                      // not be written
    QD_E_TIMEOUT = 14,                // no answer within timeout_sec (or the component's
                                      // own time-out)
    QD_E_UNEXPECTED_SUBSCRIBE = 15,   // in an unsolicited SUBSCRIBE event: a
                                      // subscribe answer no request waited for
    QD_E_UNEXPECTED_UNSUBSCRIBE = 16  // the same for an unsubscribe answer
  };

  // The success value every result is compared with.
  static const Error NoError;

  Error();
  Error(ErrorCode code, const std::string& description);
  Error(const Error& other);
  Error& operator=(const Error& other);
  ~Error();

  ErrorCode code() const;
  const std::string& description() const;

  bool operator==(const Error& other) const;
  bool operator!=(const Error& other) const;

 private:
  ErrorImpl* m_impl;
};

}  // namespace Datafeed
}  // namespace Quorvel
