/*
 * Gives response status codes their names through a table indexed directly by code, built once at
 * static initialisation, and sets the defaults a new or cleared response starts from: HTTP/1.1,
 * status OK, reason "Success", an empty header and empty content.
 */
#include <vorn/HttpResponse.h>

namespace vorn {

namespace {

const HttpResponse::Status DEFAULT_STATUS = HttpResponse::Status::OK;
constexpr size_t CONTENT_CAPACITY = 512;
// One slot for each code from 0 up to 505, the highest code in the name table; a code of 506 or
// more in the table would be written past the end of the array.
constexpr int STATUS_SLOTS = 506;

struct StatusName {
  int code;
  const char* name;
};
const StatusName k_status_names[] = {{0, "UNDEFINED"},
                                     {100, "CONTINUE"},
                                     {101, "SWITCHING_PROTOCOLS"},
                                     {200, "OK"},
                                     {201, "CREATED"},
                                     {202, "ACCEPTED"},
                                     {203, "NON_AUTHORITATIVE_INFORMATION"},
                                     {204, "NO_CONTENT"},
                                     {205, "RESET_CONTENT"},
                                     {206, "PARTIAL_CONTENT"},
                                     {300, "MULTIPLE_CHOICES"},
                                     {301, "MOVED_PERMANENTLY"},
                                     {302, "MOVED_TEMPORARILY"},
                                     {303, "SEE_OTHER"},
                                     {304, "NOT_MODIFIED"},
                                     {305, "USE_PROXY"},
                                     {307, "TEMPORARY_REDIRECT"},
                                     {400, "BAD_REQUEST"},
                                     {401, "UNAUTHORIZED"},
                                     {402, "PAYMENT_REQUIRED"},
                                     {403, "FORBIDDEN"},
                                     {404, "NOT_FOUND"},
                                     {405, "METHOD_NOT_ALLOWED"},
                                     {406, "NOT_ACCEPTABLE"},
                                     {407, "PROXY_AUTHENTICATION_REQUIRED"},
                                     {408, "REQUEST_TIMEOUT"},
                                     {409, "CONFLICT"},
                                     {410, "GONE"},
                                     {411, "LENGTH_REQUIRED"},
                                     {412, "PRECONDITION_FAILED"},
                                     {413, "REQUEST_ENTITY_TOO_LARGE"},
                                     {414, "REQUEST_URI_TOO_LONG"},
                                     {415, "UNSUPPORTED_MEDIA_TYPE"},
                                     {416, "REQUESTED_RANGE_NOT_SATISFIABLE"},
                                     {417, "EXPECTATION_FAILED"},
                                     {500, "INTERNAL_SERVER_ERROR"},
                                     {501, "NOT_IMPLEMENTED"},
                                     {502, "BAD_GATEWAY"},
                                     {503, "SERVICE_UNAVAILABLE"},
                                     {504, "GATEWAY_TIMEOUT"},
                                     {505, "HTTP_VERSION_NOT_SUPPORTED"}};

// Names indexed directly by the code; codes without an enumerator are null.
struct StatusStrings {
  // Nulls every slot first, so codes with no entry, such as 306, read as null rather than as
  // garbage.
  StatusStrings() {
    for (const char*& s : names) s = nullptr;
    for (const StatusName& n : k_status_names) names[n.code] = n.name;
  }
  const char* names[STATUS_SLOTS];
};
// A namespace-scope object, so the table is filled once before main runs and is only read
// afterwards.
const StatusStrings status_strings;

}  // namespace

std::string HttpResponse::Status::name() const {
  const int c = static_cast<int>(m_code);
  // Rejects negative codes, codes of 506 and more, and unnamed slots with an empty string: 404
  // gives "NOT_FOUND", while 306 gives "".
  if (c < 0 || c >= STATUS_SLOTS || status_strings.names[c] == nullptr) return std::string();
  return status_strings.names[c];
}

// The content is built with CONTENT_CAPACITY (512).
HttpResponse::HttpResponse()
    : m_protocol("HTTP/1.1"),
      m_status(DEFAULT_STATUS),
      m_reason("Success"),
      m_content(CONTENT_CAPACITY) {}

// Restores the same defaults as the constructor, and then clears the header through the base
// class.
void HttpResponse::clear() {
  m_protocol = "HTTP/1.1";
  m_status = DEFAULT_STATUS;
  m_reason = "Success";
  m_content.clear();
  HttpHeader::clear();
}

}  // namespace vorn
