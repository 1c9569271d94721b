// Timing records of outgoing HTTP requests and their reports.
#include <vorn/HttpTiming.h>

#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/JsonStreams.h>
#include <vorn/JsonWriter.h>
#include <vorn/Logger.h>
#include <vorn/tiko_utils.h>
#include <vorn/utils/dump.h>

#include "http/HttpTexts.h"
#include "util/printable_excerpt.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

namespace vorn {

// Reads HTTP_TIMING as a base-10 bit set. If the variable is unset the result is 0, and strtol
// stops at the first non-digit, so "5x" gives 5 and "abc" gives 0.
int http_timing_level() {
  const char* v = std::getenv("HTTP_TIMING");
  if (v == nullptr) return 0;
  return static_cast<int>(std::strtol(v, nullptr, 10));
}

// Computed once during static initialisation, so later changes to the environment are not seen.
// create() returns a handle only when this is not LEVEL_NONE.
int HttpTiming::m_level = http_timing_level();

namespace {

// Guards the archive writer, its stream and the ownership flag, which print_har_entry and the
// static cleanup both use.
std::mutex g_http_timing_lock;
JsonStreamWriter* g_har_writer = nullptr;
std::ostream* g_har_output_stream = nullptr;
bool g_har_stream_owned = false;

class HttpTimingCleanup {
 public:
  // Runs at static destruction and closes the entries array and the log object that
  // print_har_entry left open, so the archive ends as complete JSON. It deletes the stream only if
  // it was opened here and not borrowed from std::cerr.
  ~HttpTimingCleanup() {
    std::lock_guard<std::mutex> guard(g_http_timing_lock);
    if (g_har_writer == nullptr) return;
    g_har_writer->array_end();
    g_har_writer->object_end();
    g_har_writer->flush();
    delete g_har_writer;
    g_har_writer = nullptr;
    if (g_har_stream_owned) delete g_har_output_stream;
    g_har_output_stream = nullptr;
  }
} g_http_timing_cleanup;

// If gettimeofday fails, the outputs keep their old values, so a field that was never stamped
// stays 0, which the readers below treat as not reached.
void stamp_now(sys_time_t& sec, uint32_t& usec) {
  timeval tv;
  if (::gettimeofday(&tv, nullptr) < 0) return;
  sec = tv.tv_sec;
  usec = static_cast<uint32_t>(tv.tv_usec);
}

// Turns an offset from the record's creation into an absolute stamp. For example, m_req_time=100
// with 900000 us and useconds=1250000 gives sec=101 and us=250000+900000=1150000; that carries,
// giving sec=102 and usec=150000.
void stamp_from_duration(const HttpTimingData& d, uint64_t useconds, sys_time_t& sec,
                         uint32_t& usec) {
  sec = d.m_req_time + static_cast<sys_time_t>(useconds / 1000000);
  uint64_t us = useconds % 1000000 + d.m_req_time_us;
  if (us >= 1000000) {
    us -= 1000000;
    sec += 1;
  }
  usec = static_cast<uint32_t>(us);
}

// Whole milliseconds, truncated toward zero. For example, later (10 s, 500 us) and earlier (9 s,
// 999000 us) gives 1000000+500-999000=1500 us, which returns 1.
int64_t between(sys_time_t later_s, uint32_t later_us, sys_time_t earlier_s, uint32_t earlier_us) {
  const int64_t us = (static_cast<int64_t>(later_s) - earlier_s) * 1000000 +
                     static_cast<int64_t>(later_us) - static_cast<int64_t>(earlier_us);
  return us / 1000;
}

// The response as its printer shows it, but with credential values masked.
std::string censored_response(const HttpResponse2& rsp) {
  std::ostringstream os;
  os << rsp.version() << ' ' << static_cast<int>(rsp.status()) << ' ' << rsp.reason() << "\n";
  print_censored(os, rsp.header());
  os << hex_dump(rsp.body().data(), rsp.body().size());
  return os.str();
}

// A zero second value prints @NA unless always is set, so unreached stages show as missing while
// the creation time always prints.
void write_time(std::ostream& os, const char* label, sys_time_t s, uint32_t us, bool always) {
  os << label;
  if (s == 0 && !always)
    os << "@NA";
  else
    os << print_time(s, static_cast<int>(us / 1000));
  os << "\n";
}

}  // namespace

// --- record -------------------------------------------------------------------

HttpTimingData::HttpTimingData(const std::string& method, const std::string& url)
    : m_req(nullptr), m_url(url), m_method(method) {
  // init() stamps the creation time, which is the base for every duration and for the offset-based
  // setters.
  init();
}

HttpTimingData::HttpTimingData(const HttpRequest2& req) : m_req(nullptr) {
  std::ostringstream m;
  m << req.method();
  m_method = m.str();
  m_url = req.url().to_string();
  init();
  // The request is copied only at archive level, because only the archive writes its headers.
  if (HttpTiming::m_level & HttpTiming::LEVEL_HAR_ARCHIVE) m_req = new HttpRequest2(req);
}

HttpTimingData::~HttpTimingData() {
  delete m_req;
  // The response is deleted only when this record made the copy; otherwise it points at the
  // caller's object.
  if (m_rsp_delete_flag) delete m_rsp;
}

void HttpTimingData::init() {
  m_rsp = nullptr;
  m_req_time = m_connect_time = m_reqhdr_time = m_rsphdr_time = m_rspbody_time = 0;
  m_req_time_us = m_connect_time_us = m_reqhdr_time_us = m_rsphdr_time_us = m_rspbody_time_us = 0;
  m_status = 0;
  m_connection_error = 0;
  m_response_hdr_rcvd = false;
  m_rsp_delete_flag = false;
  m_reason.clear();
  stamp_now(m_req_time, m_req_time_us);
}

// Total time from creation to the end of the body.
int64_t HttpTimingData::duration() const {
  return between(m_rspbody_time, m_rspbody_time_us, m_req_time, m_req_time_us);
}

int64_t HttpTimingData::connect_duration() const {
  // -1 marks a connect that was never stamped and is written to the archive unchanged.
  if (m_connect_time == 0) return -1;
  return between(m_connect_time, m_connect_time_us, m_req_time, m_req_time_us);
}

int64_t HttpTimingData::request_sent_duration() const {
  // Needs both stamps; -1 if either is missing.
  if (m_reqhdr_time == 0 || m_connect_time == 0) return -1;
  return between(m_reqhdr_time, m_reqhdr_time_us, m_connect_time, m_connect_time_us);
}

int64_t HttpTimingData::response_recvd_duration() const {
  // Unlike the two above, this returns 0 rather than -1 when the request header was never stamped.
  if (m_reqhdr_time == 0) return 0;
  return between(m_rsphdr_time, m_rsphdr_time_us, m_reqhdr_time, m_reqhdr_time_us);
}

int64_t HttpTimingData::body_duration() const {
  return between(m_rspbody_time, m_rspbody_time_us, m_rsphdr_time, m_rsphdr_time_us);
}

// Each level bit selects one report independently, so several can run for the same request.
void HttpTimingData::report() const {
  if (HttpTiming::m_level & HttpTiming::LEVEL_PRINT) print_status();
  if (HttpTiming::m_level & HttpTiming::LEVEL_DETAIL) print_detail();
  if (HttpTiming::m_level & HttpTiming::LEVEL_HAR_ARCHIVE) print_har_entry();
}

void HttpTimingData::print_status() const {
  sys_time_t now = 0;
  uint32_t now_us = 0;
  stamp_now(now, now_us);
  std::ostringstream os;
  // Columns are wall-clock time, total ms right-aligned in width 7, method left-aligned in width
  // 12, status in width 3, then the reason excerpt and the URL. The line is built first and
  // written to std::cerr in one piece.
  os << print_time(now, static_cast<int>(now_us / 1000)) << ' ' << std::setw(7) << duration()
     << " HTTP-" << std::left << std::setw(12) << m_method << std::right << ' ' << std::setw(3)
     << m_status << " [" << printable_excerpt(m_reason) << "] " << m_url << "\n";
  std::cerr << os.str() << std::flush;
}

void HttpTimingData::print_detail() const {
  std::ostringstream os;
  write_time(os, "  create time       : ", m_req_time, m_req_time_us, true);
  write_time(os, "  tcp connect time  : ", m_connect_time, m_connect_time_us, false);
  write_time(os, "  send req hdr time : ", m_reqhdr_time, m_reqhdr_time_us, false);
  write_time(os, "  recv rsp hdr time : ", m_rsphdr_time, m_rsphdr_time_us, false);
  write_time(os, "  recv rsp body time: ", m_rspbody_time, m_rspbody_time_us, false);
  std::cerr << os.str() << std::flush;
}

void HttpTimingData::print_har_entry() const {
  std::lock_guard<std::mutex> guard(g_http_timing_lock);
  // The first entry opens the archive, using HTTP_TIMING_ARCHIVE_FILENAME or the default name and
  // truncating any existing file. If that fails, it falls back to std::cerr, which it does not
  // own. It then writes the log header and opens an entries array that the static cleanup closes.
  if (g_har_writer == nullptr) {
    const char* env = std::getenv("HTTP_TIMING_ARCHIVE_FILENAME");
    const std::string name = env != nullptr ? env : "http_outgoing.har";
    std::ofstream* file = new std::ofstream(name.c_str(), std::ios::out | std::ios::trunc);
    if (!*file) {
      delete file;
      std::cerr << HttpText::TIM_OPEN_ERROR << name << std::endl;
      g_har_output_stream = &std::cerr;
      g_har_stream_owned = false;
    } else {
      g_har_output_stream = file;
      g_har_stream_owned = true;
    }
    g_har_writer = new JsonStreamWriter(*g_har_output_stream);
    JsonWriter& w = *g_har_writer;
    // The log object itself is the document's top level.
    w.object_begin();
    w.key("version", 7).value("1.2");
    w.key("creator", 7).object_begin();
    w.key("name", 4).value("vorn");
    w.key("version", 7).value("1.1");
    w.object_end();
    w.key("entries", 7).array_begin();
  }
  *g_har_writer << *this;
  // Both the writer and the stream are flushed after each entry, so every entry reaches the output
  // as soon as it is written.
  g_har_writer->flush();
  g_har_output_stream->flush();
}

JsonWriter& operator<<(JsonWriter& w, const HttpTimingData& d) {
  struct tm local;
  const time_t start = static_cast<time_t>(d.m_req_time);
  localtime_r(&start, &local);
  char date[64], zone[16], stamp[96];
  // startedDateTime is built from the local date and time, a dot, three millisecond digits and the
  // numeric zone offset.
  std::strftime(date, sizeof date, "%FT%T", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  std::snprintf(stamp, sizeof stamp, "%s.%.3d%s", date, static_cast<int>(d.m_req_time_us / 1000),
                zone);

  w.object_begin();
  w.key("startedDateTime", 15).value(stamp);
  w.key("time", 4).value(d.duration());
  w.key("request", 7).object_begin();
  w.key("method", 6).value(d.m_method.c_str(), d.m_method.size());
  w.key("url", 3).value(d.m_url.c_str(), d.m_url.size());
  // Headers appear only when the request was copied at construction, and each value passes through
  // censor_header_value.
  if (d.m_req != nullptr) {
    w.key("headers", 7).array_begin();
    for (const auto& line : d.m_req->header()) {
      const std::string v = censor_header_value(line.first, line.second);
      w.object_begin();
      w.key("name", 4).value(line.first.c_str(), line.first.size());
      w.key("value", 5).value(v.c_str(), v.size());
      w.object_end();
    }
    w.array_end();
  }
  w.object_end();
  w.key("response", 8);
  // When the full response is kept, "response" becomes one JSON string of its censored text
  // instead of an object holding the status and reason.
  if (d.m_rsp != nullptr) {
    const std::string text = censored_response(*d.m_rsp);
    w.value(text.c_str(), text.size());
  } else {
    w.object_begin();
    w.key("status", 6).value(static_cast<uint64_t>(d.m_status));
    w.key("statusText", 10).value(d.m_reason.c_str(), d.m_reason.size());
    w.object_end();
  }
  w.key("timings", 7).object_begin();
  w.key("connect", 7).value(d.connect_duration());
  w.key("send", 4).value(d.request_sent_duration());
  w.key("wait", 4).value(d.response_recvd_duration());
  w.key("receive", 7).value(d.body_duration());
  w.object_end();
  if (d.m_connection_error != 0) {
    const std::string comment = "connection err: " + std::to_string(d.m_connection_error);
    w.key("comment", 7).value(comment.c_str(), comment.size());
  }
  w.object_end();
  return w;
}

// --- handle ---------------------------------------------------------------------

HttpTiming* HttpTiming::create(const std::string& method, const std::string& url) {
  // Callers must check for nullptr; each method below dereferences m_data.
  return m_level != LEVEL_NONE ? new HttpTiming(method, url) : nullptr;
}

HttpTiming* HttpTiming::create(const HttpRequest2& req) {
  return m_level != LEVEL_NONE ? new HttpTiming(req) : nullptr;
}

HttpTiming* HttpTiming::create(const char* method, const char* url) {
  // A null method or URL becomes an empty string.
  return create(std::string(method ? method : ""), std::string(url ? url : ""));
}

HttpTiming::HttpTiming(const std::string& method, const std::string& url)
    : m_data(new HttpTimingData(method, url)) {}

HttpTiming::HttpTiming(const HttpRequest2& req) : m_data(new HttpTimingData(req)) {}

HttpTiming::~HttpTiming() { delete m_data; }

HttpTiming* HttpTiming::tcp_connected() {
  // The stamping methods return this so that calls can be chained.
  stamp_now(m_data->m_connect_time, m_data->m_connect_time_us);
  return this;
}

HttpTiming* HttpTiming::request_header_sent() {
  stamp_now(m_data->m_reqhdr_time, m_data->m_reqhdr_time_us);
  return this;
}

HttpTiming* HttpTiming::connect_time(uint64_t useconds) {
  // These setters take microseconds since creation instead of reading the clock.
  stamp_from_duration(*m_data, useconds, m_data->m_connect_time, m_data->m_connect_time_us);
  return this;
}

HttpTiming* HttpTiming::request_header_sent_time(uint64_t useconds) {
  stamp_from_duration(*m_data, useconds, m_data->m_reqhdr_time, m_data->m_reqhdr_time_us);
  return this;
}

HttpTiming* HttpTiming::response_recvd_time(uint64_t useconds) {
  stamp_from_duration(*m_data, useconds, m_data->m_rsphdr_time, m_data->m_rsphdr_time_us);
  return this;
}

HttpTiming* HttpTiming::response_status(unsigned int status, const std::string& reason) {
  m_data->m_status = status;
  m_data->m_reason = reason;
  return this;
}

HttpTiming* HttpTiming::response(int status, const std::string& reason, bool complete_flag) {
  HttpTimingData& d = *m_data;
  // A second header report either finishes the record, when complete_flag is set, or is logged and
  // ignored.
  if (d.m_response_hdr_rcvd) {
    if (complete_flag) return complete(0);
    VORN_LOG(VORN_LOG_ERROR, HttpText::TIM_TWICE);
    return this;
  }
  // A header time already set by response_recvd_time is kept.
  if (d.m_rsphdr_time == 0) stamp_now(d.m_rsphdr_time, d.m_rsphdr_time_us);
  d.m_status = static_cast<uint32_t>(status);
  d.m_reason = reason;
  d.m_response_hdr_rcvd = true;
  if (!complete_flag) return this;
  // With the body complete at the header, the body time equals the header time, so body_duration()
  // is 0. The handle then deletes itself, and the returned nullptr tells the caller to drop it.
  d.m_rspbody_time = d.m_rsphdr_time;
  d.m_rspbody_time_us = d.m_rsphdr_time_us;
  d.report();
  delete this;
  return nullptr;
}

HttpTiming* HttpTiming::response(const HttpResponse2& rsp) {
  // The body counts as complete once its status is anything other than continue.
  const bool complete = rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE;
  HttpTimingData& d = *m_data;
  if (m_level & LEVEL_HAR_ARCHIVE) {
    // A complete response is only borrowed, because the call below reports and deletes the record
    // before returning. A partial one is copied, and only the first time.
    if (complete) {
      if (d.m_rsp_delete_flag) delete d.m_rsp;
      d.m_rsp = &rsp;
      d.m_rsp_delete_flag = false;
    } else if (d.m_rsp == nullptr) {
      d.m_rsp = new HttpResponse2(rsp);
      d.m_rsp_delete_flag = true;
    }
  }
  return response(static_cast<int>(rsp.status()), rsp.reason(), complete);
}

HttpTiming* HttpTiming::complete(int err) {
  // Stamps the end of the body now; complete_time uses an offset instead. Both end in finish(),
  // which deletes the handle.
  stamp_now(m_data->m_rspbody_time, m_data->m_rspbody_time_us);
  return finish(err);
}

HttpTiming* HttpTiming::complete_time(uint64_t usecs, int err) {
  stamp_from_duration(*m_data, usecs, m_data->m_rspbody_time, m_data->m_rspbody_time_us);
  return finish(err);
}

HttpTiming* HttpTiming::finish(int err) {
  HttpTimingData& d = *m_data;
  // A status of 0 means no response arrived, so the error code takes its place with the
  // client-error reason.
  if (d.m_status == 0) {
    d.m_status = static_cast<uint32_t>(err);
    d.m_reason = HttpText::TIM_CLIENT_ERROR;
  }
  d.m_connection_error = err;
  d.report();
  delete this;
  return nullptr;
}

}  // namespace vorn
