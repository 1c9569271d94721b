// Shared pieces of the data-path tests: the field dictionary, message
// builders, a log capture, the socket factories, a fake feed publisher (an
// XPUB in manual mode that maps one-time topics to the topics they grant),
// and a sink that collects what a collector delivers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_FieldMap.h>
#include <MD/MD_Message.h>
#include <vorn/Logger.h>

#include "SocketMonitor.h"
#include "ZmqSocketAdapter.h"
#include "private/SocketFactorySet.h"
#include "temp_dir.h"
#include "../zmq/zmq_test_support.h"

namespace dptest {

// The dictionary: the topic and snapshot fields plus a 30-field quote.
inline void use_dictionary() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  std::string text =
      "QRV_PRODUCT_CODE 4 INT\n"
      "ISO_CODE 17 STRING\n"
      "VENDOR_SYMBOL 1010 STRING\n"
      "MSG_GENESIS 1409 INT64\n"
      "SECURITY_TYPE 13129 STRING\n"
      "SEQ 500 INT64\n";
  for (int i = 0; i < 30; ++i)
    text += "QUOTE_" + std::to_string(i) + " " + std::to_string(600 + i) +
            (i % 3 == 0 ? " INT\n" : (i % 3 == 1 ? " DOUBLE\n" : " INT64\n"));
  // Read whole by the load: the file goes right after it.
  const qrvqd_test::TempDir dir("dp_dict");
  MD::MD_FieldMap::reload_text(dir.write("field_map.txt", text));
}

const uint8_t kMsgT = 70;

// A message with the snapshot fields; genesis < 0 leaves MSG_GENESIS out.
inline std::string quote_bytes(const std::string& symbol, const std::string& iso, int64_t genesis,
                               int64_t seq, bool full_quote = false, uint8_t protocol = kMsgT) {
  std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(protocol);
  if (!symbol.empty()) m->addString(MD::FIELDS::VENDOR_SYMBOL, symbol);
  if (!iso.empty()) m->addString(MD::FIELDS::ISO_CODE, iso);
  if (genesis >= 0) m->addInt64(MD::FIELDS::MSG_GENESIS, genesis);
  m->addInt64(500, seq);
  if (full_quote) {
    for (int i = 0; i < 30; ++i) {
      if (i % 3 == 0)
        m->addInt(600 + i, i * 7);
      else if (i % 3 == 1)
        m->addDouble(600 + i, 100.25 + i);
      else
        m->addInt64(600 + i, int64_t(1) << (i + 20));
    }
  }
  return std::string(reinterpret_cast<const char*>(m->getBinary()), m->getSize());
}

inline std::string header_bytes(uint8_t type, int64_t stamp, uint8_t version = 1) {
  std::string h(9, '\0');
  h[0] = static_cast<char>((version << 4) | (type & 0x0F));
  uint64_t v = static_cast<uint64_t>(stamp);
  for (int i = 8; i >= 1; --i) {
    h[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return h;
}

inline int64_t seq_of(const MD::MD_Message& m) {
  int64_t v = -1;
  m.getInt64(500, v);
  return v;
}

// 36 characters, distinct per n.
inline std::string ott(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

inline Quorvel::Datafeed::SocketFactorySet make_factories() {
  Quorvel::Datafeed::SocketFactorySet f;
  f.socket = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  f.poll = std::make_shared<pxn::ZmqPollFactory>();
  f.monitor = std::make_shared<pxn::ZmqMonitorFactory>();
  return f;
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// The socket layer's log capture, with a bounded wait for a text.
class LogCapture : public zmqtest::LogCapture {
 public:
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return wait_until([&] { return count_containing(text) > 0; }, limit);
  }
};

// The feed side of one data port, written against raw cppzmq. Subscriptions
// arrive as 0x01/0x00 + one-time topic; in manual mode the feed decides
// what each subscriber receives: the one-time topic itself (for snapshot
// traffic) and the topic it was granted for.
class FakeFeed {
 public:
  FakeFeed() : m_ctx(1), m_pub(m_ctx, zmq::socket_type::xpub) {
    m_pub.set(zmq::sockopt::xpub_manual, 1);
    m_pub.set(zmq::sockopt::linger, 0);
    m_pub.bind("tcp://127.0.0.1:0");
    const std::string endpoint = m_pub.get(zmq::sockopt::last_endpoint);
    m_port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  }
  uint16_t port() const { return m_port; }
  void grant(const std::string& one_time_topic, const std::string& topic) {
    m_grants[one_time_topic] = topic;
  }
  // Waits for the next subscription message; returns it ("" on time-out).
  std::string next_subscription(int timeout_ms = 5000) {
    zmq::pollitem_t item{m_pub.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeout_ms)) <= 0) return std::string();
    zmq::message_t m;
    (void)m_pub.recv(m);
    std::string text(static_cast<const char*>(m.data()), m.size());
    if (!text.empty()) {
      const std::string topic = text.substr(1);
      const bool on = text[0] == 1;
      std::vector<std::string> filters{topic};
      auto it = m_grants.find(topic);
      if (it != m_grants.end()) filters.push_back(it->second);
      for (const std::string& f : filters)
        zmq_setsockopt(m_pub.handle(), on ? ZMQ_SUBSCRIBE : ZMQ_UNSUBSCRIBE, f.data(), f.size());
    }
    return text;
  }
  void send(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      m_pub.send(zmq::buffer(frames[i]),
                 i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  void update(const std::string& topic, const std::string& data, int64_t stamp) {
    send({topic, header_bytes(0, stamp), data});
  }
  void snapshot_update(const std::string& one_time_topic, const std::string& topic,
                       const std::string& data, int64_t stamp) {
    const std::string subject = one_time_topic + "|" + topic;
    send({subject, header_bytes(1, stamp), std::string(), subject, data});
  }
  void snapshot_complete(const std::string& one_time_topic, uint32_t count) {
    std::string request_id(16, '\x07');
    send({one_time_topic, header_bytes(2, 1), request_id, one_time_topic,
          std::string(reinterpret_cast<const char*>(&count), sizeof(count))});
  }

 private:
  zmq::context_t m_ctx;
  zmq::socket_t m_pub;
  uint16_t m_port = 0;
  std::map<std::string, std::string> m_grants;
};

}  // namespace dptest
