// Per-request timing for the framework's outgoing HTTP requests. A client
// creates a record when it starts a request, stamps the connection, the sent
// request header, the received response header and the end of the body, and
// completes it; the record then reports according to the process-wide level
// read from HTTP_TIMING when the library loads: a one-line summary and a time
// table on standard error, and an entry in an HTTP Archive (HAR 1.2) file.
// Credentials never reach the archive: header values are censored.
#pragma once

#include <vorn/Export.h>
#include <vorn/sys/clock.h>

#include <cstdint>
#include <string>

namespace vorn {

class HttpRequest2;
class HttpResponse2;
class JsonWriter;

// HTTP_TIMING read as a decimal number; 0 when absent or not a number.
QRVQD_API int http_timing_level();

class QRVQD_API HttpTimingData {
 public:
  HttpTimingData(const std::string& method, const std::string& url);
  explicit HttpTimingData(const HttpRequest2& req);
  ~HttpTimingData();
  HttpTimingData(const HttpTimingData&) = delete;
  HttpTimingData& operator=(const HttpTimingData&) = delete;

  void init();
  // Milliseconds between two stamps (see the individual rules for missing
  // stamps: -1 or 0).
  int64_t duration() const;
  int64_t connect_duration() const;
  int64_t request_sent_duration() const;
  int64_t response_recvd_duration() const;
  int64_t body_duration() const;

  void report() const;
  void print_status() const;
  void print_detail() const;
  void print_har_entry() const;

  HttpRequest2* m_req;
  const HttpResponse2* m_rsp;
  std::string m_url;
  std::string m_method;
  std::string m_reason;
  sys_time_t m_req_time;
  uint32_t m_req_time_us;
  sys_time_t m_connect_time;
  uint32_t m_connect_time_us;
  sys_time_t m_reqhdr_time;
  uint32_t m_reqhdr_time_us;
  sys_time_t m_rsphdr_time;
  uint32_t m_rsphdr_time_us;
  sys_time_t m_rspbody_time;
  uint32_t m_rspbody_time_us;
  uint32_t m_status;
  int m_connection_error;
  bool m_response_hdr_rcvd;
  bool m_rsp_delete_flag;
};

// One HAR entry.
QRVQD_API JsonWriter& operator<<(JsonWriter& w, const HttpTimingData& d);

// A handle on one timing record. The operations that end the record
// (complete, complete_time, and response once the response is complete)
// report, delete the record and the handle itself, and return null; the
// others return the handle. Handles are therefore created with new.
class QRVQD_API HttpTiming {
 public:
  enum Level { LEVEL_NONE = 0, LEVEL_PRINT = 1, LEVEL_DETAIL = 2, LEVEL_HAR_ARCHIVE = 8 };

  // The process-wide level, read once from the environment at load time.
  static int m_level;
  static int level() { return m_level; }

  // A new handle when timing is on (level not 0), else null.
  static HttpTiming* create(const std::string& method, const std::string& url);
  static HttpTiming* create(const HttpRequest2& req);
  static HttpTiming* create(const char* method, const char* url);

  HttpTiming(const std::string& method, const std::string& url);
  explicit HttpTiming(const HttpRequest2& req);
  // Destroys the record without reporting.
  ~HttpTiming();
  HttpTiming(const HttpTiming&) = delete;
  HttpTiming& operator=(const HttpTiming&) = delete;

  HttpTiming* tcp_connected();
  HttpTiming* request_header_sent();
  HttpTiming* connect_time(uint64_t useconds);
  HttpTiming* request_header_sent_time(uint64_t useconds);
  HttpTiming* response_recvd_time(uint64_t useconds);
  HttpTiming* response_status(unsigned int status, const std::string& reason);
  HttpTiming* response(int status, const std::string& reason, bool complete_flag);
  HttpTiming* response(const HttpResponse2& rsp);
  HttpTiming* complete(int err);
  HttpTiming* complete_time(uint64_t usecs, int err);

  const HttpTimingData& data() const { return *m_data; }

 private:
  HttpTiming* finish(int err);

  HttpTimingData* m_data;
};

}  // namespace vorn
