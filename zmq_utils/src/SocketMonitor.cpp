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
  // A shared monitor is kept alive by its socket while monitoring is on, so
  // it only gets here once the socket's thread switched monitoring off. A
  // monitor owned otherwise that still watches an open socket must not leave
  // the adapter pointing at freed memory: it switches off here, on whatever
  // thread this is, and says so.
  if (ISocket::ptr watched = m_watched.lock()) {
    if (auto* adapter = dynamic_cast<ZmqSocketAdapter*>(watched.get())) {
      if (adapter->release_monitor(*this))
        VORN_LOG(vorn::VORN_LOG_WARN, ZmqText::MONITOR_RELEASED_OPEN);
    }
  }
}

void ZmqMonitor::watch(ISocket::ptr socket) {
  auto* adapter = dynamic_cast<ZmqSocketAdapter*>(socket.get());
  if (adapter == nullptr) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::MONITOR_BAD_SOCKET);
    return;
  }
  std::lock_guard<std::mutex> lock(m_state_lock);
  if (m_switched_on) return;
  adapter->monitor(*this, m_address, kMonitorEvents, weak_from_this().lock());
  m_watched = socket;
  m_switched_on = true;
  m_state_changed.notify_all();
}

void ZmqMonitor::start(ISocket::ptr socket) {
  if (dynamic_cast<ZmqSocketAdapter*>(socket.get()) == nullptr) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::MONITOR_BAD_SOCKET);
    return;
  }
  VORN_DEBUG(vorn::DEB_TRACE, ZmqText::STARTING_MONITOR << m_address << "]");
  {
    // Monitoring is switched on by watch() on the socket's own thread, never
    // from here: this thread only reads the events.
    std::unique_lock<std::mutex> lock(m_state_lock);
    m_state_changed.wait(lock, [this] { return m_switched_on || m_stop_requested; });
    if (m_stop_requested) return;
    m_continue_running = true;
  }
  while (m_continue_running) check_event(kEventCheckMs);
}

void ZmqMonitor::stop() {
  VORN_DEBUG(vorn::DEB_TRACE, ZmqText::STOPPING_MONITOR << m_address << "]");
  std::lock_guard<std::mutex> lock(m_state_lock);
  m_stop_requested = true;
  m_continue_running = false;
  m_state_changed.notify_all();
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
