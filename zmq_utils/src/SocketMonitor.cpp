#include "SocketMonitor.h"

#include <vorn/Logger.h>

#include "ZmqSocketAdapter.h"
#include "ZmqTexts.h"

namespace pxn {

namespace {
const int kMonitorEvents = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_MONITOR_STOPPED;
const int kEventCheckMs = 1000;
}  // namespace

LockingUuidGenerator ZmqMonitor::s_uuid_generator;

ZmqMonitor::ZmqMonitor()
    : m_continue_running(false), m_address("inproc://" + s_uuid_generator.get_uuid_string()) {}

ZmqMonitor::~ZmqMonitor() {
  // Normally the adapter switched monitoring off when its socket closed. If
  // the socket is still open, switch it off here so the ZeroMQ monitor never
  // outlives our PAIR socket's peer.
  if (ISocket::ptr watched = m_watched.lock()) {
    if (auto* adapter = dynamic_cast<ZmqSocketAdapter*>(watched.get()))
      adapter->release_monitor(*this);
  }
}

bool ZmqMonitor::switch_on_locked(ISocket::ptr& socket) {
  if (m_switched_on) return true;
  auto* adapter = dynamic_cast<ZmqSocketAdapter*>(socket.get());
  if (adapter == nullptr) return false;
  adapter->monitor(*this, m_address, kMonitorEvents);
  m_watched = socket;
  m_switched_on = true;
  return true;
}

void ZmqMonitor::watch(ISocket::ptr socket) {
  if (dynamic_cast<ZmqSocketAdapter*>(socket.get()) == nullptr) {
    VORN_LOG(vorn::VORN_LOG_ERROR, texts::kMonitorBadSocket);
    return;
  }
  std::lock_guard<std::mutex> lock(m_state_lock);
  switch_on_locked(socket);
}

void ZmqMonitor::start(ISocket::ptr socket) {
  if (dynamic_cast<ZmqSocketAdapter*>(socket.get()) == nullptr) {
    VORN_LOG(vorn::VORN_LOG_ERROR, texts::kMonitorBadSocket);
    return;
  }
  VORN_DEBUG(vorn::DEB_TRACE, texts::kStartingMonitor << m_address << "]");
  {
    std::lock_guard<std::mutex> lock(m_state_lock);
    if (m_stop_requested) return;
    m_continue_running = true;
    switch_on_locked(socket);
  }
  while (m_continue_running) check_event(kEventCheckMs);
}

void ZmqMonitor::stop() {
  VORN_DEBUG(vorn::DEB_TRACE, texts::kStoppingMonitor << m_address << "]");
  std::lock_guard<std::mutex> lock(m_state_lock);
  m_stop_requested = true;
  m_continue_running = false;
}

void ZmqMonitor::set_callback(Callback callback) { m_on_connection_change = std::move(callback); }

void ZmqMonitor::on_event_connected(const zmq_event_t&, const char*) {
  if (m_on_connection_change) m_on_connection_change(true);
}

void ZmqMonitor::on_event_disconnected(const zmq_event_t&, const char*) {
  if (m_on_connection_change) m_on_connection_change(false);
}

ISocketMonitor::ptr ZmqMonitorFactory::create_shared() { return std::make_shared<ZmqMonitor>(); }

}  // namespace pxn
