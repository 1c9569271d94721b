// Helpers shared by the socket-layer tests: a log capture, a bounded wait,
// and the endpoint a socket actually bound to.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vorn/Logger.h>

#include "ISocket.h"

namespace zmqtest {

// Collects log texts while alive; the previous sink comes back afterwards.
class LogCapture {
 public:
  LogCapture() {
    clear();
    s_previous = vorn::Logger::set_log_sink(&LogCapture::sink);
  }
  ~LogCapture() { vorn::Logger::set_log_sink(s_previous); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(s_lock);
    return s_lines;
  }
  size_t count_containing(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(s_lock);
    s_lines.clear();
  }

 private:
  static void sink(const vorn::Logger::Message* batch, size_t count) {
    std::lock_guard<std::mutex> lock(s_lock);
    for (size_t i = 0; i < count; ++i) s_lines.push_back(batch[i].m_msg);
  }

  static inline std::mutex s_lock;
  static inline std::vector<std::string> s_lines;
  static inline vorn::Logger::LoggingFunction s_previous = nullptr;
};

// Polls `done` until it holds or `limit` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string last_endpoint(pxn::ISocket& socket) {
  char buffer[256];
  size_t length = sizeof(buffer);
  socket.getsockopt(ZMQ_LAST_ENDPOINT, buffer, &length);
  return std::string(buffer, length > 0 ? length - 1 : 0);
}

inline zmq::multipart_t make_message(std::initializer_list<std::string> frames) {
  zmq::multipart_t message;
  for (const std::string& f : frames) message.addstr(f);
  return message;
}

}  // namespace zmqtest
