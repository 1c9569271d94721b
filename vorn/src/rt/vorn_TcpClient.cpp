// The record publisher's reconnecting client connection.
#include <vorn/Logger.h>
#include <vorn/TcpClient.h>

#include "rt/RtTexts.h"

#include <ctime>

namespace vorn {

namespace {
sys_time_t wall_seconds() { return std::time(nullptr); }
}  // namespace

// Starts idle with no target, and the reconnect timer is set to the construction time.
TcpClient::TcpClient(Selector* selector)
    : TcpClientConnection(selector),
      m_num_work_steps(0),
      m_listener(nullptr),
      m_ip(0xFFFFFFFFu),
      m_port(0),
      m_state(TCP_CLIENT_STATE_READY),
      m_reconnect_start_time(wall_seconds()),
      m_selector(selector) {}

// Stores address, port and listener so later reconnects in iter() reuse them.
rt_errno TcpClient::connect(int ip, int port, TcpClientListener* listener) {
  m_state = TCP_CLIENT_STATE_CONNECTING;
  m_ip = static_cast<unsigned int>(ip);
  m_port = static_cast<unsigned short>(port);
  m_listener = listener;
  return connect_();
}

rt_errno TcpClient::connect_() {
  return TcpClientConnection::connect(m_ip, m_port) == 0 ? RT_NO_ERROR : RT_E_PROTOCOL;
}

// READY, unlike DISCONNECTED, keeps iter() from reconnecting.
void TcpClient::disconnect() {
  m_state = TCP_CLIENT_STATE_READY;
  TcpConnection::close();
}

rt_errno TcpClient::send(const char* data, size_t size) {
  return write(data, size) == 0 ? RT_NO_ERROR : RT_E_PROTOCOL;
}

rt_errno TcpClient::get_notify_socket(int* fd) {
  *fd = sock();
  return RT_NO_ERROR;
}

// Runs one dispatch pass. *did_work is true if any callback ran, which shows as a change in
// m_num_work_steps. While DISCONNECTED, a new attempt starts once more than kRetryDelaySec seconds
// have passed since the last attempt. If that delay were 5, an attempt at t=100 would allow the
// next at t=106. on_close does not restart the timer, so a link that stayed up longer than the
// delay reconnects on the first pass after it drops.
void TcpClient::iter(bool* did_work) {
  const int steps = m_num_work_steps;
  m_selector->dispatch(0, nullptr);
  *did_work = steps != m_num_work_steps;
  if (m_state == TCP_CLIENT_STATE_DISCONNECTED) {
    const sys_time_t now = wall_seconds();
    if (now - m_reconnect_start_time > kRetryDelaySec) {
      m_reconnect_start_time = now;
      // A refusal (an attempt still pending) is retried after the next delay.
      connect_();
    }
  }
}

void TcpClient::on_open() {
  m_state = TCP_CLIENT_STATE_CONNECTED;
  ++m_num_work_steps;
  if (m_listener != nullptr) m_listener->on_connected();
}

// The listener hears on_disconnected only when an established link closes. A failed attempt just
// stays in the retry cycle.
void TcpClient::on_close(int) {
  ++m_num_work_steps;
  const TcpClientState was = m_state;
  m_state = TCP_CLIENT_STATE_DISCONNECTED;
  VORN_LOG(VORN_LOG_INFO, RtText::TCP_CLIENT_RETRY << kRetryDelaySec << RtText::TCP_CLIENT_SECONDS);
  if (was == TCP_CLIENT_STATE_CONNECTED && m_listener != nullptr) m_listener->on_disconnected();
}

// Every delivered byte is reported consumed, so nothing is held back for the next call.
void TcpClient::on_data(void* data, size_t size, size_t* consumed) {
  ++m_num_work_steps;
  if (m_listener != nullptr) m_listener->on_recv(static_cast<const char*>(data), size);
  *consumed = size;
}

}  // namespace vorn
