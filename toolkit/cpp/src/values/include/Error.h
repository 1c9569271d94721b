// The outcome of every consumer call: an error code and a description.
// Synchronous operations return one; asynchronous ones deliver one inside an
// Event. Success is equality with Error::NoError (code and text both).
#pragma once

#include <string>

#include <vorn/Export.h>

namespace Quorvel {
namespace Datafeed {

class ErrorImpl;

class QRVQD_API Error {
 public:
  enum ErrorCode {
    QD_NO_ERROR = 0,
    QD_E_UNKNOWN = 1,
    QD_E_NO_SERV = 2,
    QD_E_NOT_FOUND = 3,
    QD_E_RENAME = 4,
    QD_E_EXISTS = 5,
    QD_E_LIMIT = 6,
    QD_E_PROTOCOL = 7,
    QD_E_INVAL = 8,
    QD_E_RESOURCE = 9,
    QD_E_NO_CONN = 10,
    QD_E_VERSION = 11,
    QD_E_SHUTDOWN = 12,
    QD_E_ACCESS = 13,
    QD_E_TIMEOUT = 14,
    QD_E_UNEXPECTED_SUBSCRIBE = 15,
    QD_E_UNEXPECTED_UNSUBSCRIBE = 16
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
