// vorn::HttpResponse: the first-generation response: protocol text, status
// (any integer), reason phrase and a byte body, on the first-generation
// header store. Filled and written by the legacy server connection, read by
// the response parser and the legacy client calls.
#pragma once

#include <cstdint>
#include <string>

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/HttpHeader.h>

namespace vorn {

class QRVQD_API HttpResponse : public HttpHeader {
 public:
  class QRVQD_API Status {
   public:
    enum StatusCode : int32_t {
      UNDEFINED = 0,
      CONTINUE = 100,
      SWITCHING_PROTOCOLS = 101,
      OK = 200,
      CREATED = 201,
      ACCEPTED = 202,
      NON_AUTHORITATIVE_INFORMATION = 203,
      NO_CONTENT = 204,
      RESET_CONTENT = 205,
      PARTIAL_CONTENT = 206,
      MULTIPLE_CHOICES = 300,
      MOVED_PERMANENTLY = 301,
      MOVED_TEMPORARILY = 302,
      SEE_OTHER = 303,
      NOT_MODIFIED = 304,
      USE_PROXY = 305,
      TEMPORARY_REDIRECT = 307,
      BAD_REQUEST = 400,
      UNAUTHORIZED = 401,
      PAYMENT_REQUIRED = 402,
      FORBIDDEN = 403,
      NOT_FOUND = 404,
      METHOD_NOT_ALLOWED = 405,
      NOT_ACCEPTABLE = 406,
      PROXY_AUTHENTICATION_REQUIRED = 407,
      REQUEST_TIMEOUT = 408,
      CONFLICT = 409,
      GONE = 410,
      LENGTH_REQUIRED = 411,
      PRECONDITION_FAILED = 412,
      REQUEST_ENTITY_TOO_LARGE = 413,
      REQUEST_URI_TOO_LONG = 414,
      UNSUPPORTED_MEDIA_TYPE = 415,
      REQUESTED_RANGE_NOT_SATISFIABLE = 416,
      EXPECTATION_FAILED = 417,
      INTERNAL_SERVER_ERROR = 500,
      NOT_IMPLEMENTED = 501,
      BAD_GATEWAY = 502,
      SERVICE_UNAVAILABLE = 503,
      GATEWAY_TIMEOUT = 504,
      HTTP_VERSION_NOT_SUPPORTED = 505
    };
    Status(StatusCode code = OK) : m_code(code) {}
    operator StatusCode() const { return m_code; }
    StatusCode code() const { return m_code; }
    void code(StatusCode c) { m_code = c; }
    // The enumerator's name ("NOT_FOUND"); empty for codes without one.
    std::string name() const;

   private:
    StatusCode m_code;
  };

  HttpResponse();
  void clear();

  Status& status() { return m_status; }
  const Status& status() const { return m_status; }
  void status(Status s, const std::string& reason) {
    m_status = s;
    m_reason = reason;
  }
  const std::string& reason() const { return m_reason; }
  const std::string& protocol() const { return m_protocol; }
  void protocol(const std::string& p) { m_protocol = p; }
  DynBuffer& content() { return m_content; }
  const DynBuffer& content() const { return m_content; }

 private:
  std::string m_protocol;
  Status m_status;
  std::string m_reason;
  DynBuffer m_content;
};

}  // namespace vorn
