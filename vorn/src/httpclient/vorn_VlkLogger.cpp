// Central log client: configuration from one URL, a bounded queue, and the
// sender thread that posts batches.
//
// Locking: m_lock guards the queue, the running flag and the drop counter,
// and is held only to append, to swap the whole queue and to read or clear
// the flag; serialising, posting, retries and pauses run without it, so a
// slow or unreachable service never blocks a producer (nor the destructor
// against the sender).
#include <vorn/VlkLogger.h>

#include <vorn/HttpClient.h>
#include <vorn/HttpClient2.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/JsonStreams.h>
#include <vorn/Logger.h>
#include <vorn/utils/url.h>

#include "httpclient/HttpClientTexts.h"
#include "httpclient/http_client_detail.h"
#include "util/printable_excerpt.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace vorn {

namespace {

// The sender's wait is counted in milliseconds in 32 bits.
const size_t k_max_latency_secs = 4294967;
const unsigned k_attempts = 3;

// Reads an unsigned decimal number from the start (leading blanks skipped,
// stopping at the first other character); 0 when there is none.
size_t leading_number(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + static_cast<size_t>(s[i] - '0');
    if (n > k_max_latency_secs) return k_max_latency_secs;
  }
  return n;
}

}  // namespace

// --- configuration -------------------------------------------------------------------

VlkLoggerConfiguration::VlkLoggerConfiguration()
    : m_batch_send_size(200),
      m_max_send_size(1000),
      m_max_send_bytes(1000000),
      m_max_queue_size(1000),
      m_max_latency_secs(30),
      m_log_everything(false),
      m_secure(false),
      m_retry_pause_ms(5000) {}

VlkLoggerConfiguration& VlkLoggerConfiguration::url(const std::string& text) {
  std::string scheme, host, rest = text;
  const size_t sep = text.find("://");
  if (sep != std::string::npos) {
    scheme = text.substr(0, sep);
    const size_t h = sep + 3;
    const size_t end = text.find_first_of("/?#", h);
    host = text.substr(h, end == std::string::npos ? std::string::npos : end - h);
    rest = end == std::string::npos ? std::string() : text.substr(end);
    // User information is never sent as part of the host.
    const size_t at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    unescape_url(host);
  }
  const size_t path_end = rest.find_first_of("?#");
  const std::string path = rest.substr(0, path_end);
  std::string query;
  if (path_end != std::string::npos && rest[path_end] == '?') {
    const size_t frag = rest.find('#', path_end);
    query = rest.substr(path_end + 1,
                        frag == std::string::npos ? std::string::npos : frag - path_end - 1);
  }

  std::map<std::string, std::string> vars;
  size_t b = 0;
  while (b <= query.size() && !query.empty()) {
    size_t e = query.find('&', b);
    if (e == std::string::npos) e = query.size();
    const std::string var = query.substr(b, e - b);
    const size_t eq = var.find('=');
    std::string name = var.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : var.substr(eq + 1);
    unescape_url(name, true);
    unescape_url(value);
    vars.emplace(name, value);  // the first occurrence of a name wins
    b = e + 1;
  }

  m_vlkhost = host;
  m_vlkpath = path;
  m_log_everything = vars.count("everything") != 0;
  auto lat = vars.find("latency");
  if (lat != vars.end() && !lat->second.empty()) m_max_latency_secs = leading_number(lat->second);
  // The scheme the operator gave is kept: events posted in the clear to a
  // service configured as https would leak what the logs carry.
  m_secure = ::strcasecmp(scheme.c_str(), "https") == 0;
  m_url = (m_secure ? "https://" : "http://") + m_vlkhost + m_vlkpath;
  return *this;
}

// --- client ------------------------------------------------------------------------------

unsigned vlk_log_thread_routine(void* arg) {
  static_cast<VlkLogger*>(arg)->log_thread();
  return 0;
}

VlkLogger::VlkLogger(const VlkLoggerConfiguration& config)
    : m_config(config),
      m_lock(false),
      m_thread(),
      m_running(true),
      m_thread_started(false),
      m_dropped(0) {
  const int err = sys_thread_create(&m_thread, &vlk_log_thread_routine, this);
  if (err != 0) {
    detail::panic_now(HttpClientText::VLK_NO_THREAD + std::to_string(err), __FILE__, __LINE__);
    ScopedLock l(m_lock);
    m_running = false;
  } else {
    m_thread_started = true;
  }
}

VlkLogger::~VlkLogger() {
  m_lock.lock();
  m_running = false;
  m_lock.broadcast();
  m_lock.unlock();
  if (m_thread_started) {
    const int err = sys_thread_join(m_thread, nullptr);
    if (err != 0) VORN_LOG(VORN_LOG_ERROR, HttpClientText::VLK_JOIN << err);
  }
  MessageQueue rest;
  m_lock.lock();
  rest.swap(m_messages);
  m_lock.unlock();
  vlk_send(rest);
}

void VlkLogger::log(std::unique_ptr<LogEvent> event) {
  if (!event) return;
  ScopedLock l(m_lock);
  if (m_messages.size() < m_config.max_queue_size()) {
    m_messages.push_back(event.release());
    // With no latency the sender waits for the first event, not for a batch.
    if (m_messages.size() >= m_config.batch_send_size() ||
        (m_config.max_latency_seconds() == 0 && m_messages.size() == 1))
      m_lock.broadcast();
    return;
  }
  ++m_dropped;
  VORN_LOG_LIMITED(VORN_LOG_ERROR, 10,
                   HttpClientText::VLK_QUEUE_FULL
                       << m_messages.size() << HttpClientText::VLK_DROPPING << " ("
                       << HttpClientText::VLK_DROPPED_TOTAL << m_dropped << ")");
}

size_t VlkLogger::queued() const {
  ScopedLock l(m_lock);
  return m_messages.size();
}

size_t VlkLogger::dropped() const {
  ScopedLock l(m_lock);
  return m_dropped;
}

bool VlkLogger::running() const {
  ScopedLock l(m_lock);
  return m_running;
}

int VlkLogger::get_messages(MessageQueue& messages) {
  ScopedLock l(m_lock);
  if (!m_running) return 0;
  const size_t latency = std::min(m_config.max_latency_seconds(), k_max_latency_secs);
  if (latency == 0) {
    // Never a busy loop: without a latency the sender sleeps until there is
    // something to send (or it is told to stop).
    while (m_messages.empty() && m_running) m_lock.wait();
  } else if (m_messages.size() < m_config.batch_send_size()) {
    m_lock.timedwait(static_cast<unsigned>(latency * 1000));
  }
  messages.swap(m_messages);
  return 1;
}

void VlkLogger::log_thread() {
  MessageQueue local;
  while (get_messages(local) != 0) vlk_send(local);
  for (LogEvent* e : local) delete e;
}

namespace {

// One POST; false when no response came back at all.
bool post_once(const VlkLoggerConfiguration& config, HttpClient& client, const HttpRequest2& req,
               int* status, std::string* reason, std::string* body) {
  if (config.secure()) {
    HttpClient2 tls;
    HttpResponse2 rsp;
    if (tls.send_request(rsp, req, static_cast<int>(req.request_timeout())) != 0) return false;
    *status = rsp.status();
    *reason = rsp.reason();
    *body = rsp.body().c_str();
    return true;
  }
  if (client.send_header(req, HTTPCONTENTSTATUS_COMPLETE) != 0) return false;
  HttpResponse2* rsp = client.response();
  if (rsp == nullptr) return false;
  *status = rsp->status();
  *reason = rsp->reason();
  *body = rsp->body().c_str();
  // Client-side codes (no answer from the service) are below 100.
  return *status >= 100;
}

}  // namespace

void VlkLogger::vlk_send(MessageQueue& messages) {
  if (messages.empty()) return;
  HttpClient client;
  HttpRequest2 req(m_config.url());
  req.method(HTTPMETHOD_POST);
  req.connect_timeout(5);
  req.request_timeout(30);
  req.header().set("Content-Type", "application/json");

  size_t next = 0;
  while (next < messages.size()) {
    JsonMemoryWriter<std::string> w(4096);
    size_t count = 0;
    for (;;) {
      LogEvent* e = messages[next];
      messages[next++] = nullptr;
      w << *e;
      w.close();
      if (w.error())
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::VLK_JSON_ERROR << to_json_string(*e) << "\n"
                                                                << w.error_description());
      delete e;
      ++count;
      std::string& text = w.json();
      if (next == messages.size() || count >= m_config.max_send_size() ||
          text.size() > m_config.max_send_bytes())
        break;
      text += "\r\n";
      w.reset();
    }
    req.set_content(w.json());

    for (unsigned attempt = 1; attempt <= k_attempts; ++attempt) {
      int status = 0;
      std::string reason, body;
      const bool answered = post_once(m_config, client, req, &status, &reason, &body);
      if (answered && status == 200) break;
      // The collector's reason and body are its own bytes: escaped and cut
      // short, they can neither forge log lines nor fill the log.
      if (answered)
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::VLK_RETRY << attempt << " " << status << " "
                                                           << printable_excerpt(reason) << "\n"
                                                           << printable_excerpt(body) << "\n"
                                                           << HttpClientText::VLK_SENT << "\n"
                                                           << HttpRequestPrinter(req, true, false)
                                                           << " (" << req.content_size()
                                                           << " bytes)");
      else
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::VLK_RETRY
                                     << attempt << HttpClientText::VLK_NO_RESPONSE << status << " "
                                     << printable_excerpt(reason) << "\n"
                                     << HttpClientText::VLK_SENT << "\n"
                                     << HttpRequestPrinter(req, true, false) << " ("
                                     << req.content_size() << " bytes)");
      if (attempt < k_attempts)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_config.retry_pause_ms()));
    }
  }
  messages.clear();
}

}  // namespace vorn
