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
#include "log_capture.h"

namespace zmqtest {

using LogCapture = qrvqd_test::LogCapture;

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
