#include <vorn/HttpClient2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include <curl/curl.h>

#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>

#include "http/http_internal.h"
#include "httpclient/HttpClient2_detail.h"
#include "httpclient/HttpClientTexts.h"
#include "util/printable_excerpt.h"

namespace vorn {

namespace {

// Used when a request carries no limit of its own: a silent server must never
// hold a caller forever.
constexpr long kDefaultConnectTimeoutSec = 5;
constexpr long kDefaultRequestTimeoutSec = 600;

// libcurl must be initialised once per process before any handle exists, and
// cleaned up at exit. OpenSSL 3 does its own locking, so no callbacks are set.
class CURLGlobalInitializer {
 public:
  CURLGlobalInitializer() {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
      Logger::log_now_p(
          Logger::Message("Error initializing libcurl: " + std::to_string(static_cast<int>(rc)),
                          VORN_LOG_PANIC, __FILE__, __LINE__));
      std::exit(1);
    }
  }
  ~CURLGlobalInitializer() { curl_global_cleanup(); }
};
CURLGlobalInitializer g_curl_initializer;

// Environment settings are read once, at the first transfer of the process.
bool verbose_wanted() {
  static const bool verbose = std::getenv("CURLOPT_VERBOSE") != nullptr;
  return verbose;
}

const char* ca_bundle() {
  static const std::string path = [] {
    const char* v = std::getenv("CURLOPT_CAINFO");
    return std::string(v ? v : "");
  }();
  return path.empty() ? nullptr : path.c_str();
}

// libcurl's verbose output, printed the way libcurl prints it ("* " for its
// notes, "> " and "< " for header lines sent and received), with credential
// header values censored: left to itself libcurl would print them in the clear.
int debug_callback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* mark;
  switch (type) {
    case CURLINFO_TEXT:
      mark = "* ";
      break;
    case CURLINFO_HEADER_OUT:
      mark = "> ";
      break;
    case CURLINFO_HEADER_IN:
      mark = "< ";
      break;
    default:
      return 0;  // bodies and TLS records are not shown, as libcurl does not show them
  }
  const std::string text = type == CURLINFO_TEXT ? std::string(data, size)
                                                 : http_detail::censor_header_lines(data, size);
  std::string out;
  out.reserve(text.size() + 16);
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    e = e == std::string::npos ? text.size() : e + 1;
    out += mark;
    out.append(text, b, e - b);
    b = e;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  return 0;
}

// The status a failed transfer leaves: never one a server could have sent.
HttpStatus failure_status(CURLcode rc, bool body_over_limit) {
  if (body_over_limit) return HTTPSTATUS_PROTOCOL_ERROR;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HTTPSTATUS_READ_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HTTPSTATUS_RESOLVE_ERROR;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HTTPSTATUS_INVALID_URL;
    default:
      return HTTPSTATUS_SOCKET_ERROR;
  }
}

// Whatever arrived before the failure is dropped: a partial body must never
// pass for an answer.
void fail_response(HttpResponse2& rsp, HttpStatus status, const std::string& reason) {
  rsp.clear();
  rsp.status(status).reason(reason);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

class HttpClient2Impl {
 public:
  struct ResponseData {
    std::vector<std::string> header_lines;
    HttpResponse2* rsp;
    size_t max_body = HttpClient2::kDefaultMaxBodySize;
    bool body_over_limit = false;
    // The transfer's handle, asked how much request text has gone out;
    // null when lines are fed without a transfer.
    CURL* handle = nullptr;
    // A status line was seen and the empty line ending its block was not.
    bool in_block = false;
    // The header block of a final (not 1xx) response has ended: what the
    // header callback gets from then on are the trailers of its chunked body
    // unless libcurl has sent the request again (a proxy's authentication
    // round), and request_sent_at_end tells the two apart.
    bool final_ended = false;
    long request_sent_at_end = 0;
  };
  struct RequestContent {
    const unsigned char* data;
    size_t size;
  };

  ~HttpClient2Impl() {
    if (m_curl_handle) {
      curl_easy_cleanup(m_curl_handle);
    }
  }

  int curl_perform(const std::string& url, int max_inactivity_sec, long connect_timeout_sec,
                   long request_timeout_sec, HttpMethod method, const unsigned char* req_content,
                   size_t req_content_size, HttpVersion version, curl_slist* header_list,
                   HttpResponse2& rsp);

  static size_t header_callback(char* buffer, size_t size, size_t nitems, void* userdata);
  static size_t write_callback(char* ptr, size_t size, size_t nmemb, void* userdata);
  static size_t read_callback(char* buffer, size_t size, size_t nitems, void* userdata);
  static int parse_header(const std::vector<std::string>& header_lines, HttpResponse2& rsp);

  CURL* m_curl_handle = nullptr;
  char m_err_buff[CURL_ERROR_SIZE] = {0};
  std::string m_proxy_host;
  std::string m_proxy_user;
  std::string m_proxy_pass;
  size_t m_max_body = HttpClient2::kDefaultMaxBodySize;
};

namespace {

// Request bytes libcurl has sent in this transfer so far; it counts on
// across the rounds of one transfer.
long request_bytes_sent(CURL* h) {
  long n = 0;
  if (h != nullptr) curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &n);
  return n;
}

bool interim_status_line(const std::string& line) {
  const size_t blank = line.find(' ');
  return blank != std::string::npos && blank + 1 < line.size() && line[blank + 1] == '1';
}

}  // namespace

size_t HttpClient2Impl::header_callback(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* data = static_cast<ResponseData*>(userdata);
  const size_t total = size * nitems;
  std::string line(buffer, total);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.pop_back();
  }
  const bool status_shaped = line.compare(0, 5, "HTTP/") == 0;
  if (data->final_ended && status_shaped) {
    // Trailer fields are kept like header lines, but one shaped like a
    // status line must not replace the status line and header block, and
    // it is no field: only a request sent again starts another response.
    if (request_bytes_sent(data->handle) == data->request_sent_at_end) {
      return total;
    }
    data->final_ended = false;
  }
  // A status line outside a header block starts a new response (after
  // 100 Continue, or for a request sent again): only the final response's
  // header is kept.
  if (status_shaped && !data->in_block) {
    data->header_lines.clear();
    data->in_block = true;
  }
  if (!line.empty()) {
    data->header_lines.push_back(std::move(line));
  } else if (data->in_block) {
    data->in_block = false;
    if (!data->header_lines.empty() && !interim_status_line(data->header_lines.front())) {
      data->final_ended = true;
      data->request_sent_at_end = request_bytes_sent(data->handle);
    }
  }
  return total;
}

size_t HttpClient2Impl::write_callback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* data = static_cast<ResponseData*>(userdata);
  const size_t total = size * nmemb;
  // Refused before it is kept: returning less than was given makes libcurl
  // end the transfer at once.
  if (total > data->max_body - std::min(data->max_body, data->rsp->body().size())) {
    data->body_over_limit = true;
    return 0;
  }
  data->rsp->body().append(ptr, total);
  return total;
}

size_t HttpClient2Impl::read_callback(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* content = static_cast<RequestContent*>(userdata);
  const size_t n = std::min(size * nitems, content->size);
  if (n > 0) {
    std::memcpy(buffer, content->data, n);
    content->data += n;
    content->size -= n;
  }
  return n;
}

int HttpClient2Impl::parse_header(const std::vector<std::string>& header_lines,
                                  HttpResponse2& rsp) {
  const std::string& status_line = header_lines.front();
  const size_t first = status_line.find(' ');
  if (first == std::string::npos) {
    VORN_LOG(VORN_LOG_ERROR,
             HttpClientText::BAD_HTTP_STATUS_LINE_IN_RESPONSE << printable_excerpt(status_line));
    return -1;
  }
  const std::string version = status_line.substr(0, first);
  if (version == "HTTP/1.0") {
    rsp.version(HTTPVERSION_10);
  } else if (version == "HTTP/1.1") {
    rsp.version(HTTPVERSION_11);
  } else {
    rsp.version(HTTPVERSION_UNDEFINED);
    VORN_LOG(VORN_LOG_ERROR,
             HttpClientText::HTTP_VERSION_NOT_RECOGNIZED_IN_RESPONSE << printable_excerpt(version));
    return -1;
  }
  const size_t second = status_line.find(' ', first + 1);
  if (second == std::string::npos) {
    VORN_LOG(VORN_LOG_ERROR,
             HttpClientText::BAD_HTTP_STATUS_LINE_IN_RESPONSE << printable_excerpt(status_line));
    return -1;
  }
  rsp.reason(status_line.substr(second + 1));

  for (size_t i = 1; i < header_lines.size(); ++i) {
    const std::string& line = header_lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      VORN_LOG(VORN_LOG_ERROR,
               HttpClientText::BAD_HTTP_HEADER_IN_RESPONSE << printable_excerpt(line));
      return -1;
    }
    size_t value_start = colon + 1;
    while (value_start < line.size() &&
           std::isspace(static_cast<unsigned char>(line[value_start]))) {
      ++value_start;
    }
    rsp.header().append_helper(line.substr(0, colon), line.substr(value_start));
  }
  return 0;
}

int HttpClient2Impl::curl_perform(const std::string& url, int max_inactivity_sec,
                                  long connect_timeout_sec, long request_timeout_sec,
                                  HttpMethod method, const unsigned char* req_content,
                                  size_t req_content_size, HttpVersion version,
                                  curl_slist* header_list, HttpResponse2& rsp) {
  if (m_curl_handle == nullptr) {
    m_curl_handle = curl_easy_init();
    if (m_curl_handle == nullptr) {
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::ERROR_INITIALIZING_CURL_HANDLE);
      fail_response(rsp, HTTPSTATUS_SOCKET_ERROR, HttpClientText::ERROR_INITIALIZING_CURL_HANDLE);
      return -1;
    }
  }
  CURL* h = m_curl_handle;
  curl_easy_reset(h);
  m_err_buff[0] = '\0';

  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_err_buff);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient2Impl::header_callback);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient2Impl::write_callback);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient2Impl::read_callback);
  // The peer is always verified: chain and host name, failing closed.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = ca_bundle()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  // A proxy's answer to the tunnel request is never the response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_PROXYAUTH,
                   static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
  if (verbose_wanted()) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &debug_callback);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  rsp.clear();

  ResponseData response_data;
  response_data.rsp = &rsp;
  response_data.max_body = m_max_body;
  response_data.handle = h;
  RequestContent request_content{req_content, req_content_size};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_data);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response_data);
  curl_easy_setopt(h, CURLOPT_READDATA, &request_content);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  const long total_limit =
      max_inactivity_sec > 0 ? static_cast<long>(max_inactivity_sec) : request_timeout_sec;
  curl_easy_setopt(h, CURLOPT_TIMEOUT, total_limit > 0 ? total_limit : kDefaultRequestTimeoutSec);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                   connect_timeout_sec > 0 ? connect_timeout_sec : kDefaultConnectTimeoutSec);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, m_proxy_host.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxy_user.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxy_pass.c_str());

  switch (method) {
    case HTTPMETHOD_GET:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case HTTPMETHOD_POST:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_content_size));
      break;
    case HTTPMETHOD_HEAD:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case HTTPMETHOD_DELETE:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case HTTPMETHOD_PUT:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_content_size));
      break;
    default: {
      std::ostringstream text;
      text << HttpClientText::HTTP_REQUEST_METHOD_NOT_SUPPORTED << method;
      VORN_LOG(VORN_LOG_ERROR, text.str());
      fail_response(rsp, HTTPSTATUS_INVALID_REQUEST, text.str());
      return -1;
    }
  }

  switch (version) {
    case HTTPVERSION_10:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
      break;
    case HTTPVERSION_11:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    default:
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTP_REQUEST_VERSION_HAS_NOT_BEEN);
      fail_response(rsp, HTTPSTATUS_INVALID_REQUEST,
                    HttpClientText::HTTP_REQUEST_VERSION_HAS_NOT_BEEN);
      return -1;
  }

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string reason;
    if (response_data.body_over_limit) {
      std::ostringstream text;
      text << HttpClientText::BODY_OVER_LIMIT << m_max_body << HttpClientText::BYTES_URL_TAIL
           << url;
      reason = text.str();
      VORN_LOG(VORN_LOG_ERROR, reason);
    } else {
      VORN_DEBUG(DEB_APP, HttpClientText::ERROR_DURING_TRANSFER << m_err_buff);
      reason = std::string(HttpClientText::TRANSFER_FAILED) +
               (m_err_buff[0] != '\0' ? m_err_buff : curl_easy_strerror(rc));
    }
    fail_response(rsp, failure_status(rc, response_data.body_over_limit), reason);
    return static_cast<int>(rc);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::UNABLE_TO_GET_STATUS_CODE_FROM);
    fail_response(rsp, HTTPSTATUS_PROTOCOL_ERROR, HttpClientText::UNABLE_TO_GET_STATUS_CODE_FROM);
    return -1;
  }
  rsp.status(static_cast<int>(code));
  if (response_data.header_lines.empty()) {
    return 0;
  }
  const int parsed = parse_header(response_data.header_lines, rsp);
  if (parsed != 0) {
    fail_response(rsp, HTTPSTATUS_PROTOCOL_ERROR, HttpClientText::MALFORMED_RESPONSE_HEADER);
  }
  return parsed;
}

HttpClient2::HttpClient2() : m_impl(new HttpClient2Impl) {}

HttpClient2::~HttpClient2() = default;

int HttpClient2::send_request(HttpResponse2& response, const HttpRequest2& request,
                              int max_inactivity_sec) {
  curl_slist* raw = nullptr;
  for (const auto& line : request.header()) {
    const std::string text = line.first + ": " + line.second;
    curl_slist* next = curl_slist_append(raw, text.c_str());
    if (next == nullptr) {
      curl_slist_free_all(raw);
      return -1;
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  // A body still being streamed by another thread must be complete first.
  request.body().wait();
  return m_impl->curl_perform(
      request.url().to_string(), max_inactivity_sec, static_cast<long>(request.connect_timeout()),
      static_cast<long>(request.request_timeout()), request.method(), request.body().data(),
      request.body().size(), request.version(), headers.get(), response);
}

int HttpClient2::get(const std::string& url, HttpResponse2* response, int max_inactivity_sec) {
  return m_impl->curl_perform(url, max_inactivity_sec, kDefaultConnectTimeoutSec,
                              kDefaultRequestTimeoutSec, HTTPMETHOD_GET, nullptr, 0, HTTPVERSION_11,
                              nullptr, *response);
}

void HttpClient2::max_body_size(size_t bytes) { m_impl->m_max_body = bytes; }

void HttpClient2::set_proxy(const std::string& host, const std::string& user,
                            const std::string& pass) {
  m_impl->m_proxy_host = host;
  m_impl->m_proxy_user = user;
  m_impl->m_proxy_pass = pass;
}

void HttpClient2::clear_proxy() {
  m_impl->m_proxy_host.clear();
  m_impl->m_proxy_user.clear();
  m_impl->m_proxy_pass.clear();
}

namespace detail {

int take_received_header_lines(const std::vector<std::string>& lines, HttpResponse2& rsp) {
  HttpClient2Impl::ResponseData data;
  data.rsp = &rsp;
  for (const std::string& line : lines) {
    HttpClient2Impl::header_callback(const_cast<char*>(line.data()), 1, line.size(), &data);
  }
  return data.header_lines.empty() ? 0 : HttpClient2Impl::parse_header(data.header_lines, rsp);
}

}  // namespace detail

}  // namespace vorn
