#include "CompressingProxyCore.h"

#include <zlib.h>

#include <cstring>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include <vorn/Logger.h>
#include <vorn/utils/compression.h>

#include "ProxyTexts.h"

namespace pxn {

namespace {
const size_t kBatchBufferBytes = 512;
const auto kMonitorHandOver = std::chrono::milliseconds(5000);
}  // namespace

namespace {
// The one I/O service thread shared by every live core: started with the
// first core, stopped with the last. The object also stops it at exit, so a
// core still alive then does not leave a running thread behind (destroying a
// joinable std::thread ends the process).
struct CoreService {
  std::mutex lock;
  size_t core_count = 0;
  boost::asio::io_context service;
  std::thread thread;

  ~CoreService() {
    std::lock_guard<std::mutex> guard(lock);
    stop();
  }
  void stop() {
    if (thread.joinable()) {
      service.stop();
      thread.join();
    }
  }
};
CoreService s_core_service;
}  // namespace

CompressingProxyCore::CompressingProxyCore(const std::string& interface_address,
                                           ISocketFactory::ptr socket_factory)
    : m_interface_address(interface_address),
      m_socket_factory(std::move(socket_factory)),
      m_byte_limit(500),
      m_time_limit(100) {
  CoreService& shared = s_core_service;
  std::lock_guard<std::mutex> lock(shared.lock);
  if (shared.core_count++ == 0) {
    shared.service.restart();
    shared.thread = std::thread([&shared] {
      auto work = boost::asio::make_work_guard(shared.service);
      shared.service.run();
    });
  }
}

CompressingProxyCore::~CompressingProxyCore() {
  CoreService& shared = s_core_service;
  std::lock_guard<std::mutex> lock(shared.lock);
  if (--shared.core_count == 0) shared.stop();
}

void CompressingProxyCore::attach_to_poller(Poller::ptr& poller) {
  ISocket::ptr pair = m_socket_factory->create_shared(ZMQ_PAIR);
  // Both ends of the pair are served by the same thread, so a send that
  // waited for room would wait forever (one batch from the router may hold
  // any number of messages). Without a high-water mark the pipe never fills.
  const int unlimited = 0;
  pair->setsockopt(ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
  pair->setsockopt(ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
  pair->bind(m_interface_address);
  poller->add_socket(std::string(ProxyText::CORE_NAME) + ProxyText::INTERFACE_SOCKET, pair,
                     [this](zmq::multipart_t& m) { on_interface_pair_message(m); });
  ISocket::ptr core = m_socket_factory->create_shared(ZMQ_DEALER);
  poller->add_socket(std::string(ProxyText::CORE_NAME) + ProxyText::CORE_SOCKET, core,
                     [this](zmq::multipart_t& m) { on_core_socket_message(m); });
  auto queue = std::make_shared<PollableLockingQueue>(
      std::string(ProxyText::CORE_NAME) + ProxyText::CONTROL_QUEUE,
      [this](zmq::multipart_t& m) { on_control_socket_message(m); }, m_socket_factory);
  queue->attach_to_poller(poller);
  // attach_to_monitor() reads these from another thread.
  std::lock_guard<std::mutex> lock(m_monitor_lock);
  m_interface_pair = pair;
  m_core_socket = core;
  m_control_queue = queue;
}

void CompressingProxyCore::remove_from_poller(Poller::ptr& poller) {
  if (m_interface_pair) poller->remove_socket(m_interface_pair);
  if (m_core_socket) poller->remove_socket(m_core_socket);
  if (m_control_queue) m_control_queue->remove_from_poller(poller);
}

void CompressingProxyCore::attach_to_monitor(ISocketMonitor& monitor) {
  std::shared_ptr<PollableLockingQueue> queue;
  ISocket::ptr core;
  {
    std::lock_guard<std::mutex> lock(m_monitor_lock);
    if (!m_control_queue || !m_core_socket) {
      VORN_LOG(vorn::VORN_LOG_ERROR, ProxyText::MONITOR_NOT_ATTACHED);
      return;
    }
    if (m_pending_monitor != nullptr) {
      VORN_LOG(vorn::VORN_LOG_ERROR, ProxyText::MONITOR_BUSY);
      return;
    }
    queue = m_control_queue;
    core = m_core_socket;
    m_pending_monitor = &monitor;
    m_monitor_watching = false;
  }
  // The core socket belongs to the poller's thread, so that thread switches
  // monitoring on; this thread then only runs the monitor's event loop.
  zmq::multipart_t command;
  command.addtyp<uint32_t>(WATCH_CORE_SOCKET);
  bool watching = queue->enqueue(command);
  {
    std::unique_lock<std::mutex> lock(m_monitor_lock);
    watching = watching &&
               m_monitor_cv.wait_for(lock, kMonitorHandOver, [this] { return m_monitor_watching; });
    m_pending_monitor = nullptr;
  }
  if (!watching) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ProxyText::MONITOR_NOT_SWITCHED_ON);
    return;
  }
  monitor.start(core);
}

void CompressingProxyCore::watch_core_socket() {
  std::lock_guard<std::mutex> lock(m_monitor_lock);
  if (m_pending_monitor == nullptr || m_monitor_watching) return;
  m_pending_monitor->watch(m_core_socket);
  m_monitor_watching = true;
  m_monitor_cv.notify_all();
}

void CompressingProxyCore::connect(const std::string& router_address) {
  m_core_socket->connect(router_address);
}

void CompressingProxyCore::connect(const std::string& router_address, const std::string& identity) {
  m_core_socket->setsockopt(ZMQ_IDENTITY, identity.data(), identity.size());
  m_core_socket->connect(router_address);
}

void CompressingProxyCore::disconnect(const std::string& router_address) {
  m_core_socket->disconnect(router_address);
}

void CompressingProxyCore::close() {
  if (m_core_socket) m_core_socket->close();
  if (m_interface_pair) m_interface_pair->close();
}

void CompressingProxyCore::on_interface_pair_message(zmq::multipart_t& message) {
  m_bucket.insert(message);
  if (m_bucket.size() >= m_byte_limit) release_bucket_messages();
}

void CompressingProxyCore::release_bucket_messages() {
  std::vector<zmq::multipart_t> messages;
  m_bucket.swap(messages);
  vorn::DynBuffer packed(kBatchBufferBytes);
  pack(messages, packed);
  vorn::DynBuffer compressed(kBatchBufferBytes);
  const int rc = compress(packed, compressed);
  if (rc != 0) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ProxyText::COMPRESS_FAILED << messages.size() << ProxyText::COMPRESS_FAILED_2 << rc);
    return;
  }
  zmq::message_t frame(compressed.data(), compressed.size());
  // A DEALER without a router (not yet connected, or its queue full) would
  // block the poller's thread, and with it every control request and stop().
  if (!m_core_socket->send(frame, ZMQ_DONTWAIT))
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ProxyText::SEND_BATCH_FAILED << messages.size() << ProxyText::SEND_BATCH_FAILED_2);
}

void CompressingProxyCore::on_core_socket_message(zmq::multipart_t& message) {
  vorn::DynBuffer packed(kBatchBufferBytes);
  const int rc = decompress(message[0], packed);
  if (rc != 0) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ProxyText::INFLATE_FAILED << rc);
    return;
  }
  std::vector<zmq::multipart_t> messages;
  if (!unpack(packed, messages)) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ProxyText::UNPACK_FAILED << packed.size() << ProxyText::UNPACK_FAILED_2);
    return;
  }
  for (zmq::multipart_t& m : messages) {
    if (!m_interface_pair->send(m, 0)) VORN_LOG(vorn::VORN_LOG_ERROR, ProxyText::FORWARD_FAILED);
  }
}

void CompressingProxyCore::on_control_socket_message(zmq::multipart_t& message) {
  if (message[0].size() < sizeof(uint32_t)) return;
  uint32_t command;
  std::memcpy(&command, message[0].data(), sizeof(command));
  if (command == RELEASE_BUCKET_MESSAGES)
    release_bucket_messages();
  else if (command == WATCH_CORE_SOCKET)
    watch_core_socket();
}

void CompressingProxyCore::pack(const std::vector<zmq::multipart_t>& messages,
                                vorn::DynBuffer& buffer_out) {
  buffer_out.clear();
  for (const zmq::multipart_t& message : messages) {
    if (message.size() > kMaxFramesPerMessage) {
      VORN_LOG(vorn::VORN_LOG_ERROR,
               ProxyText::TOO_MANY_FRAMES << message.size() << ProxyText::TOO_MANY_FRAMES_2);
      continue;
    }
    bool fits = true;
    for (size_t i = 0; i < message.size() && fits; ++i) {
      if (message[i].size() > kMaxFrameBytes) {
        VORN_LOG(vorn::VORN_LOG_ERROR,
                 ProxyText::FRAME_TOO_LONG << message[i].size() << ProxyText::FRAME_TOO_LONG_2);
        fits = false;
      }
    }
    if (!fits) continue;
    const uint8_t count = static_cast<uint8_t>(message.size());
    buffer_out.append(&count, 1);
    for (size_t i = 0; i < message.size(); ++i) {
      const size_t length = message[i].size();
      const uint8_t le[2] = {static_cast<uint8_t>(length & 0xff),
                             static_cast<uint8_t>(length >> 8)};
      buffer_out.append(le, 2);
      buffer_out.append(message[i].data(), length);
    }
  }
}

bool CompressingProxyCore::unpack(const vorn::DynBuffer& data,
                                  std::vector<zmq::multipart_t>& messages_out) {
  const uint8_t* const begin = data.data();
  const uint8_t* const end = begin + data.size();
  // First pass: check the whole layout and what it would cost, allocating
  // nothing, so that a refused batch never gets to build its messages.
  size_t messages = 0, frames = 0, held = 0;
  for (const uint8_t* pos = begin; end - pos >= 2;) {
    const unsigned count = *pos++;
    for (unsigned i = 0; i < count; ++i) {
      if (end - pos < 2) return false;
      const size_t length = static_cast<size_t>(pos[0]) | (static_cast<size_t>(pos[1]) << 8);
      pos += 2;
      if (static_cast<size_t>(end - pos) < length) return false;
      pos += length;
      held += length + kHeldBytesPerFrame;
    }
    ++messages;
    frames += count;
    held += kHeldBytesPerMessage;
    if (messages > kMaxBatchMessages || frames > kMaxBatchFrames || held > kMaxBatchHeldBytes)
      return false;
  }
  messages_out.reserve(messages_out.size() + messages);
  for (const uint8_t* pos = begin; end - pos >= 2;) {
    zmq::multipart_t message;
    const unsigned count = *pos++;
    for (unsigned i = 0; i < count; ++i) {
      const size_t length = static_cast<size_t>(pos[0]) | (static_cast<size_t>(pos[1]) << 8);
      message.addmem(pos + 2, length);
      pos += 2 + length;
    }
    messages_out.emplace_back(std::move(message));
  }
  return true;
}

int CompressingProxyCore::compress(const vorn::DynBuffer& data, vorn::DynBuffer& compressed_out) {
  return vorn::zlib_deflate(data.data(), static_cast<unsigned>(data.size()), compressed_out);
}

int CompressingProxyCore::decompress(const zmq::message_t& compressed, vorn::DynBuffer& data_out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  int rc = inflateInit2(&zs, 15 + 32);  // gzip or zlib wrapping, detected
  if (rc != Z_OK) return rc;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  const size_t start = data_out.size();
  bool at_block_boundary = false;
  for (;;) {
    const size_t produced = data_out.size() - start;
    if (produced > kMaxInflatedBatchBytes) {
      rc = vorn::ZLIB_E_OUTPUT_LIMIT;
      break;
    }
    // One byte beyond the limit shows that the stream goes past it.
    const size_t room = std::min<size_t>(std::max<size_t>(compressed.size() * 8, 4096),
                                         kMaxInflatedBatchBytes - produced + 1);
    zs.next_out = data_out.reserve_write(room);
    zs.avail_out = static_cast<uInt>(room);
    // Z_BLOCK stops at every block boundary, where data_type tells so.
    rc = inflate(&zs, Z_BLOCK);
    data_out.commit_write(room - zs.avail_out);
    // Read from a call that made progress: a call that made none reports
    // the state it was entered in as no boundary.
    if (rc == Z_OK) at_block_boundary = (zs.data_type & 128) != 0;
    if (rc == Z_STREAM_END) {
      rc = zs.avail_in == 0 ? Z_OK : Z_DATA_ERROR;  // nothing may follow the stream
      break;
    }
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      // All input taken: whole only when it stopped between two blocks, as
      // a sync flush leaves it; otherwise the frame was cut inside a block.
      rc = at_block_boundary ? Z_OK : Z_BUF_ERROR;
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  if (data_out.size() - start > kMaxInflatedBatchBytes) {
    data_out.resize(start + kMaxInflatedBatchBytes);
    rc = vorn::ZLIB_E_OUTPUT_LIMIT;
  }
  return rc;
}

}  // namespace pxn
