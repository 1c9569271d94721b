#include "ZmqReactor.h"

#include <exception>
#include <future>

#include <vorn/Logger.h>

#include "ZmqTexts.h"

namespace pxn {

ZmqReactor::ZmqReactor(const IPollFactory::ptr& poll_factory, long poll_timeout_ms,
                       size_t poll_batch_size)
    : m_poller(std::make_shared<Poller>(poll_factory, poll_batch_size)),
      m_poll_timeout_ms(poll_timeout_ms),
      m_continue_running(false),
      m_poll_factory(poll_factory),
      m_poll_batch_size(poll_batch_size) {}

ZmqReactor::~ZmqReactor() { stop(); }

void ZmqReactor::start() {
  if (m_continue_running) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::REACTOR_ALREADY_STARTED);
    return;
  }
  // A loop that ended on its own (see run) still has a thread to join.
  if (m_poller_thread.joinable()) m_poller_thread.join();
  if (m_has_run) m_poller = std::make_shared<Poller>(m_poll_factory, m_poll_batch_size);
  m_has_run = true;
  m_continue_running = true;
  std::promise<void> initialized;
  std::future<void> ready = initialized.get_future();
  m_poller_thread = std::thread(&ZmqReactor::run, this, std::move(initialized));
  // Sockets exist once start() returns, so callers may use them at once.
  ready.wait();
}

void ZmqReactor::stop() {
  m_continue_running = false;
  if (m_poller_thread.joinable() && m_poller_thread.get_id() != std::this_thread::get_id())
    m_poller_thread.join();
}

void ZmqReactor::run(std::promise<void> initialized) {
  // An exception escaping this thread would end the process; a handler that
  // throws is logged and the loop goes on.
  try {
    initialize_poller();
  } catch (const std::exception& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::REACTOR_HANDLER_ERROR << e.what());
    m_continue_running = false;
  }
  initialized.set_value();
  while (m_continue_running) {
    try {
      m_poller->poll(m_poll_timeout_ms);
    } catch (const std::exception& e) {
      VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::REACTOR_HANDLER_ERROR << e.what());
    }
  }
  m_poller->close_all_sockets();
}

}  // namespace pxn
