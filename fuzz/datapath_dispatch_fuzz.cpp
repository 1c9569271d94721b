// The market-data path's dispatch over the frames of one received message,
// on real sockets: a feed publisher on 127.0.0.1 sends the input as one
// multipart message either on the data port (subscriber, one worker, the
// collector) or on the recovery port (recovery channel, the collector).
// The first byte picks the port; then each frame is a length byte and its
// bytes. A frame that is exactly "\0Q" becomes a well-formed quote, so the
// decoders behind the dispatch are reached as well.
//
// After the input, a well-formed sentinel follows on the same port: the
// components hand messages over in order, so once the collector delivers
// the sentinel, the input went all the way through (or was dropped).
#include <MD/MD_FieldIDs.h>
#include <MD/MD_FieldMap.h>
#include <MD/MD_Message.h>
#include <vorn/Logger.h>

#include <unistd.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SocketMonitor.h"
#include "ZmqSocketAdapter.h"
#include "private/Collector.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"
#include "private/SocketFactorySet.h"
#include "private/Subscriber.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;

void use_dictionary() {
  std::string text =
      "QRV_PRODUCT_CODE 4 INT\nISO_CODE 17 STRING\nVENDOR_SYMBOL 1010 STRING\n"
      "MSG_GENESIS 1409 INT64\nSECURITY_TYPE 13129 STRING\nSEQ 500 INT64\n"
      "PRICE 600 DOUBLE\nSIZE 601 INT\n";
  char path[] = "/tmp/datapath_dispatch_fuzz_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::abort();
  ::close(fd);
  MD::MD_FieldMap::reload_text(path);
  ::unlink(path);
}

std::string quote(int64_t seq) {
  std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(70);
  m->addString(MD::FIELDS::VENDOR_SYMBOL, "SYM");
  m->addString(MD::FIELDS::ISO_CODE, "US");
  m->addInt64(MD::FIELDS::MSG_GENESIS, 1);
  m->addInt64(500, seq);
  m->addDouble(600, 101.25);
  m->addInt(601, 7);
  return std::string(reinterpret_cast<const char*>(m->getBinary()), m->getSize());
}

std::string header(uint8_t type, int64_t stamp) {
  std::string h(9, '\0');
  h[0] = static_cast<char>((1 << 4) | (type & 0x0F));
  uint64_t v = static_cast<uint64_t>(stamp);
  for (int i = 8; i >= 1; --i) {
    h[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return h;
}

std::string ott(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

// A feed port: an XPUB in manual mode that lets every subscriber have
// everything once it subscribed to anything.
class Feed {
 public:
  explicit Feed(zmq::context_t& ctx) : m_pub(ctx, zmq::socket_type::xpub) {
    m_pub.set(zmq::sockopt::xpub_manual, 1);
    m_pub.set(zmq::sockopt::linger, 0);
    m_pub.set(zmq::sockopt::sndhwm, 0);
    m_pub.bind("tcp://127.0.0.1:0");
    m_endpoint = m_pub.get(zmq::sockopt::last_endpoint);
    m_port = static_cast<uint16_t>(std::stoi(m_endpoint.substr(m_endpoint.rfind(':') + 1)));
  }
  const std::string& endpoint() const { return m_endpoint; }
  uint16_t port() const { return m_port; }
  void open_up() {
    zmq::pollitem_t item{m_pub.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(10000)) <= 0) std::abort();
    zmq::message_t m;
    (void)m_pub.recv(m);
    m_pub.set(zmq::sockopt::subscribe, "");
  }
  void send(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      m_pub.send(zmq::buffer(frames[i]),
                 i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }

 private:
  zmq::socket_t m_pub;
  std::string m_endpoint;
  uint16_t m_port = 0;
};

struct Seen {
  std::mutex lock;
  int64_t last = -1;
};

void on_data(const std::string& topic, MD::MD_Message& m, void* closure) {
  int64_t seq = -1;
  if (topic.find("|Z|Z|SENTINEL|") == std::string::npos) return;
  if (!m.getInt64(500, seq)) return;
  Seen* s = static_cast<Seen*>(closure);
  std::lock_guard<std::mutex> l(s->lock);
  s->last = std::max(s->last, seq);
}

class Path {
 public:
  Path() : m_ctx(1), m_data(m_ctx), m_recovery(m_ctx) {
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    use_dictionary();
    m_factories.socket = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
    m_factories.poll = std::make_shared<pxn::ZmqPollFactory>();
    m_factories.monitor = std::make_shared<pxn::ZmqMonitorFactory>();
    m_timers = std::make_shared<TimerManager>();
    m_tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timers);
    m_sender = m_factories.socket->create_shared(ZMQ_DEALER);
    m_worker = std::make_shared<Worker>(
        [](const std::shared_ptr<ServerMessages::ServerMessage>&) {},
        [](const std::string&, unsigned, const Error&) {}, 0, 0, m_factories, m_tracker);
    m_subscriber =
        std::make_shared<Subscriber>(nullptr, 10, m_data.port(), 1, 0, m_factories, m_tracker);
    m_channel = std::make_shared<RecoveryChannel>(
        [](const std::shared_ptr<ServerMessages::ServerMessage>&) {}, nullptr, 1, m_factories);
    m_collector.reset(new Collector(
        {SourcedDataQueue(m_worker, MARKET), SourcedDataQueue(m_channel, RECOVERY)}, m_tracker));
    if (m_worker->start() != Error::NoError || m_subscriber->start() != Error::NoError ||
        m_channel->start() != Error::NoError)
      std::abort();
    m_collector->start();
    vorn::sys_socket_t fd = -1;
    if (m_collector->register_callback("", &on_data, &m_seen, MARKET, fd) != Error::NoError ||
        m_collector->register_callback("", &on_data, &m_seen, RECOVERY, fd) != Error::NoError ||
        m_worker->connect(m_sender, m_subscriber->pub_address()) != Error::NoError ||
        m_subscriber->connect(m_sender, "tcp://127.0.0.1") != Error::NoError ||
        m_channel->connect(m_sender, m_recovery.endpoint()) != Error::NoError ||
        m_subscriber->subscribe(m_sender, ott(1)) != Error::NoError ||
        m_channel->subscribe(m_sender, ott(1)) != Error::NoError)
      std::abort();
    m_data.open_up();
    m_recovery.open_up();
  }

  void run(bool recovery, const std::vector<std::string>& frames) {
    Feed& feed = recovery ? m_recovery : m_data;
    feed.send(frames);
    const int64_t seq = ++m_next;
    const std::string topic = (recovery ? ott(1) + "|" : std::string()) + "1|Z|Z|SENTINEL|";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto last_send = std::chrono::steady_clock::time_point();
    for (;;) {
      // Until the path is wired through, a sentinel may be lost: send again.
      if (std::chrono::steady_clock::now() - last_send > std::chrono::milliseconds(500)) {
        feed.send({topic, header(0, 0), quote(seq)});
        last_send = std::chrono::steady_clock::now();
      }
      m_collector->dispatch(5);
      {
        std::lock_guard<std::mutex> l(m_seen.lock);
        if (m_seen.last >= seq) return;
      }
      if (std::chrono::steady_clock::now() > until) std::abort();  // the path stalled
    }
  }

 private:
  zmq::context_t m_ctx;
  Feed m_data;
  Feed m_recovery;
  SocketFactorySet m_factories;
  std::shared_ptr<TimerManager> m_timers;
  std::shared_ptr<LatencyTracker> m_tracker;
  pxn::ISocket::ptr m_sender;
  std::shared_ptr<Worker> m_worker;
  std::shared_ptr<Subscriber> m_subscriber;
  std::shared_ptr<RecoveryChannel> m_channel;
  std::unique_ptr<Collector> m_collector;
  Seen m_seen;
  int64_t m_next = 1000000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept: the path's threads live for the whole run.
  static Path* path = new Path();
  if (size < 1) return 0;
  std::vector<std::string> frames;
  size_t pos = 1;
  while (pos < size && frames.size() < 8) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    std::string f(reinterpret_cast<const char*>(data) + pos + 1, n);
    pos += 1 + n;
    if (f == std::string("\0Q", 2)) f = quote(static_cast<int64_t>(frames.size()));
    frames.push_back(f);
  }
  if (frames.empty()) return 0;
  path->run((data[0] & 1) != 0, frames);
  return 0;
}
