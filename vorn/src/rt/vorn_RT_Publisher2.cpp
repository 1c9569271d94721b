// vorn::RT_Publisher2: services, request tags, the reconnecting connection
// and one protocol engine per connection.
#include <vorn/HashMap.h>
#include <vorn/Logger.h>
#include <vorn/RT_Protocol.h>
#include <vorn/RT_Publisher2.h>
#include <vorn/Selector.h>
#include <vorn/TcpClient.h>
#include <vorn/sys/networking.h>

#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vorn {

namespace {
constexpr unsigned short RT_DEFAULT_PUBLISH_PORT = 4064;
constexpr unsigned int kChunk = 8192;
}  // namespace

struct PublisherService {
  std::string m_name;
  RT_Publisher2::ReqCB m_req_cb;
  void* m_closure;
  bool m_is_pending;

  void call_request(RT_Request& request, void** tag_closure) {
    m_req_cb(request.get_tag(), &request, m_closure, tag_closure);
  }
};

struct TagInfo {
  int m_tag;
  void* m_tag_closure;
  std::string m_service;
};

class ServiceTagDatabase {
 public:
  rt_errno new_service(const char* name, RT_Publisher2::ReqCB cb, void* closure, bool pending) {
    const bool added =
        m_services.emplace(name, PublisherService{name, cb, closure, pending}).second;
    return added ? RT_NO_ERROR : RT_E_EXISTS;
  }
  PublisherService* find_service(const std::string& name) {
    auto it = m_services.find(name);
    return it == m_services.end() ? nullptr : &it->second;
  }
  void set_all_pending() {
    for (auto& s : m_services) s.second.m_is_pending = true;
  }
  void get_pending_services(std::vector<std::string>* names) {
    for (auto& s : m_services) {
      if (!s.second.m_is_pending) continue;
      names->push_back(s.first);
      s.second.m_is_pending = false;
    }
  }
  TagInfo* new_tag(int tag, const std::string& service) {
    TagInfo& t = m_tags[tag];
    t = TagInfo{tag, nullptr, service};
    return &t;
  }
  TagInfo* find_tag(int tag) {
    auto it = m_tags.find(tag);
    return it == m_tags.end() ? nullptr : &it->second;
  }
  void delete_tag(int tag) { m_tags.erase(tag); }
  size_t tag_count() const { return m_tags.size(); }
  void clear_all_tags() { m_tags.clear(); }

 private:
  HashMap<std::string, PublisherService> m_services;
  HashMap<int, TagInfo> m_tags;
};

class RT_Publisher2Impl : public TcpClientListener {
 public:
  RT_Publisher2Impl()
      : m_selector(new Selector(true)),
        m_tcp_client(new TcpClient(m_selector.get())),
        m_protocol(new RT_Protocol(true)) {}

  ~RT_Publisher2Impl() override {
    // READY first, so closing raises no notification into a dying object.
    m_tcp_client->disconnect();
    m_protocol.reset();
    m_tcp_client.reset();
    m_selector.reset();
  }

  void on_connected() override {
    // A connection starts from nothing: bytes and frames left over from the
    // previous one would otherwise go out ahead of this LOGIN, or be read as
    // the start of this connection's input.
    m_protocol.reset(new RT_Protocol(true));
    m_engine_queued = 0;
    m_protocol->send_publisher_login_message();
    std::vector<std::string> names;
    m_database.get_pending_services(&names);
    for (const std::string& name : names) send_connect_service_(name);
  }

  void on_disconnected() override {
    send_connection_ctrl_msg_(false, RtText::DISCONNECTED);
    m_database.set_all_pending();
    // The router forgets a lost connection's requests; so does the publisher,
    // whether or not the application listens for notifications.
    m_database.clear_all_tags();
  }

  void on_recv(const char* data, size_t size) override {
    if (m_protocol->recved_data(data, size) != RT_NO_ERROR) m_input_failed = true;
  }

  void send_connect_service_(const std::string& name) {
    m_protocol->send_enable_service_message(name.c_str(), true);
    send_connection_ctrl_msg_(true, RtText::CONNECTED);
  }

  void send_connection_ctrl_msg_(bool connected, const char* key) {
    if (m_connection_ctrl_cb == nullptr) return;
    RT_Message m;
    m.set_key(key);
    m_connection_ctrl_cb(connected, &m, m_connection_ctrl_closure);
  }

  // Ends the current connection after input that cannot be read on; the
  // client reconnects after its delay and the next connection starts clean.
  void close_after_reader_error_(int err) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB2_READER_CLOSE << err);
    if (!m_tcp_client->dead()) m_tcp_client->close(false, err);
    m_protocol.reset(new RT_Protocol(true));
    m_engine_queued = 0;
  }

  // The router learns that a request it routed here was not taken.
  void refuse_request_(const RT_Request& req, rt_errno code, const char* why) {
    int klen = 0;
    const char* key = req.get_key(&klen);
    RT_Message m;
    m.set_tag(req.get_tag()).set_key(key, klen).set_error(code, why);
    const size_t framed = m.size() + 4;
    const size_t needed = framed + 2 * (framed / 2047 + 1);
    if (m_engine_queued + m_tcp_client->write_buffer_size() + needed >
        RT_Publisher2::kMaxQueuedOutput)
      return;
    if (m_protocol->send_message(m, false) == RT_NO_ERROR) m_engine_queued += needed;
  }

  // Lines about requests are per request, which a router sends at will: they
  // are rate-limited, and the texts of what it sent are cut.
  rt_errno handle_new_request(RT_Request& req) {
    RT_LOG_RATE(m_request_log, VORN_LOG_INFO, RtText::PUB2_NEW_REQ << rt_log::bounded_text_of(req));
    const int tag = req.get_tag();
    TagInfo* info = m_database.find_tag(tag);
    if (info == nullptr) {
      if (req.get_type() == RT_Request::REQUEST_TYPE_CANCEL) {
        RT_LOG_RATE(m_refused_log, VORN_LOG_INFO,
                    RtText::PUB2_TAG << tag << RtText::PUB2_NOT_FOUND);
        return RT_E_NOT_FOUND;
      }
      int n = 0;
      const char* s = req.get_service(&n);
      const std::string name(s, static_cast<size_t>(n));
      PublisherService* service = m_database.find_service(name);
      if (service == nullptr) {
        RT_LOG_RATE(
            m_refused_log, VORN_LOG_INFO,
            RtText::PUB2_SERVICE << rt_log::bounded_text(name) << RtText::PUB2_NOT_FOUND_IGNORING);
        return RT_E_NOT_FOUND;
      }
      if (m_database.tag_count() >= m_max_tags) {
        RT_LOG_RATE(m_refused_log, VORN_LOG_WARN,
                    RtText::PUB2_TAG << tag << RtText::PUB2_TOO_MANY_TAGS << m_max_tags);
        refuse_request_(req, RT_E_RESOURCE, RtText::PUB2_TOO_MANY_TAGS_REPLY);
        return RT_E_RESOURCE;
      }
      TagInfo* t = m_database.new_tag(tag, name);
      service->call_request(req, &t->m_tag_closure);
      return RT_NO_ERROR;
    }
    if (req.get_type() == RT_Request::REQUEST_TYPE_CANCEL) {
      PublisherService* service = m_database.find_service(info->m_service);
      if (service == nullptr) {
        RT_LOG_RATE(m_refused_log, VORN_LOG_INFO,
                    RtText::PUB2_SERVICE_NOSPACE << info->m_service << RtText::PUB2_NOT_FOUND);
        return RT_E_NOT_FOUND;
      }
      service->call_request(req, &info->m_tag_closure);
      return RT_NO_ERROR;
    }
    RT_LOG_RATE(m_refused_log, VORN_LOG_INFO,
                RtText::PUB2_TAG << tag << RtText::PUB2_ALREADY_EXISTS);
    return RT_E_NOT_FOUND;
  }

  rt_errno dispatch_requests(bool* did_work) {
    m_tcp_client->iter(did_work);
    if (m_input_failed) {
      m_input_failed = false;
      close_after_reader_error_(RT_E_PROTOCOL);
      return RT_E_PROTOCOL;
    }
    char buf[kChunk];
    if (!m_tcp_client->is_connected()) {
      // No router session exists: what was queued belongs to none. Handed to
      // a connection still being opened it would go out ahead of its LOGIN,
      // so it is dropped whole, and the pass reports the refused output.
      bool dropped = false;
      for (unsigned int n = 1; n != 0;) {
        m_protocol->get_data_to_send(buf, kChunk, &n);
        dropped = dropped || n != 0;
      }
      m_engine_queued = 0;
      if (dropped) return RT_E_PROTOCOL;
    }
    // The connection keeps what the socket does not take; past the limit the
    // rest waits in the engine for a later pass.
    for (;;) {
      if (m_tcp_client->write_buffer_size() >= RT_Publisher2::kMaxQueuedOutput) break;
      unsigned int n = 0;
      m_protocol->get_data_to_send(buf, kChunk, &n);
      if (n == 0) {
        m_engine_queued = 0;
        break;
      }
      if (m_tcp_client->send(buf, n) != RT_NO_ERROR) return RT_E_PROTOCOL;
    }
    for (;;) {
      RT_Message msg;
      RT_Request req;
      RT_MSGS type = RT_RESP_MSG;
      bool read = false;
      const rt_errno e = m_protocol->read_next_message(&msg, &req, &type, &read);
      if (e != RT_NO_ERROR) {
        // A frame of unknown type stays at the front of the input: nothing
        // after it can ever be read on this connection.
        if (read && type != RT_REQ_MSG && type != RT_RESP_MSG && type != RT_CTRL_MSG)
          close_after_reader_error_(e);
        return e;
      }
      if (!read) return RT_NO_ERROR;
      switch (type) {
        case RT_REQ_MSG: {
          const rt_errno r = handle_new_request(req);
          if (r != RT_NO_ERROR) return r;
          break;
        }
        case RT_RESP_MSG:
          RT_LOG_RATE(m_message_log, VORN_LOG_INFO,
                      RtText::PUB2_NEW_MESSAGE << rt_log::bounded_text_of(msg));
          break;
        case RT_CTRL_MSG:
          RT_LOG_RATE(m_ctrl_log, VORN_LOG_INFO,
                      RtText::PUB2_NEW_CTRL << rt_log::bounded_text_of(msg));
          break;
        default:
          break;
      }
    }
  }

  ServiceTagDatabase m_database;
  std::string m_connection_string;
  // Declared before what runs on it, so that it is destroyed last.
  std::unique_ptr<Selector> m_selector;
  std::unique_ptr<TcpClient> m_tcp_client;
  std::unique_ptr<RT_Protocol> m_protocol;
  unsigned int m_ip = 0;
  unsigned short m_port = 0;
  bool m_address_set = false;
  bool m_input_failed = false;
  // Bytes queued in the engine since it was last emptied (an upper bound).
  size_t m_engine_queued = 0;
  size_t m_max_tags = RT_Publisher2::kDefaultMaxTags;
  rt_log::RateLimit m_refused_log;
  // Every request and stray message is shown; a flood of them, a few.
  rt_log::RateLimit m_request_log{rt_log::kTrafficBurst, rt_log::kDefaultWindow};
  rt_log::RateLimit m_message_log{rt_log::kTrafficBurst, rt_log::kDefaultWindow};
  rt_log::RateLimit m_ctrl_log{rt_log::kTrafficBurst, rt_log::kDefaultWindow};
  RT_Publisher2::CtrlCB m_connection_ctrl_cb = nullptr;
  void* m_connection_ctrl_closure = nullptr;
};

RT_Publisher2::RT_Publisher2() : impl(new RT_Publisher2Impl) {}

RT_Publisher2::~RT_Publisher2() { delete impl; }

rt_errno RT_Publisher2::set_connection_info(const char* connection_string) {
  impl->m_connection_string = connection_string != nullptr ? connection_string : "";
  unsigned ip = 0;
  unsigned short port = 0;
  const int rc =
      sys_parse_ip_port(impl->m_connection_string.c_str(), &ip, &port, RT_DEFAULT_PUBLISH_PORT);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_INFO,
             RtText::PUB_GET_IP_PORT << impl->m_connection_string << RtText::PUB_E << rc);
    return RT_E_PROTOCOL;
  }
  impl->m_ip = ip;
  impl->m_port = port;
  impl->m_address_set = true;
  return RT_NO_ERROR;
}

void RT_Publisher2::set_connection_ctrl_cb(CtrlCB cb, void* closure) {
  impl->m_connection_ctrl_cb = cb;
  impl->m_connection_ctrl_closure = closure;
}

rt_errno RT_Publisher2::connect_service(const char* service_name, ReqCB req_cb, void* closure) {
  const bool connected = impl->m_tcp_client->is_connected();
  impl->m_database.new_service(service_name, req_cb, closure, !connected);
  if (connected) impl->send_connect_service_(service_name);
  return RT_NO_ERROR;
}

rt_errno RT_Publisher2::connect(bool) {
  if (!impl->m_address_set) return RT_E_INVAL;
  // A connection that is open or being opened is left as it is.
  if (!impl->m_tcp_client->dead()) return RT_E_PROTOCOL;
  return impl->m_tcp_client->connect(static_cast<int>(impl->m_ip), impl->m_port, impl);
}

rt_errno RT_Publisher2::enable_service(const char* service_name) {
  return impl->m_protocol->send_enable_service_message(service_name, true);
}

rt_errno RT_Publisher2::disable_service(const char* service_name) {
  return impl->m_protocol->send_disable_service_message(service_name);
}

rt_errno RT_Publisher2::disconnect_service(const char* service_name) {
  if (impl->m_database.find_service(service_name) == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB2_SERVICE << service_name << RtText::PUB2_NOT_FOUND);
    return RT_NO_ERROR;
  }
  impl->m_protocol->send_disconnect_service_message(service_name);
  return RT_NO_ERROR;
}

rt_errno RT_Publisher2::send_message(int tag, const RT_Message& msg) {
  const int own = msg.get_tag();
  const int effective = tag == -1 ? own : tag;
  // The frame carries the effective tag; the caller's message keeps its own.
  RT_Message& m = const_cast<RT_Message&>(msg);
  // Framed size with its block headers.
  const size_t framed = msg.size() + 4;
  const size_t needed = framed + 2 * (framed / 2047 + 1);
  rt_errno e = RT_E_RESOURCE;
  if (impl->m_engine_queued + impl->m_tcp_client->write_buffer_size() + needed >
      RT_Publisher2::kMaxQueuedOutput) {
    VORN_LOG_LIMITED(
        VORN_LOG_ERROR, 100,
        RtText::PUB_OUTPUT_FULL << impl->m_engine_queued + impl->m_tcp_client->write_buffer_size());
  } else {
    m.set_tag(effective);
    e = impl->m_protocol->send_message(m, false);
    m.set_tag(own);
    if (e == RT_NO_ERROR) impl->m_engine_queued += needed;
  }
  if (msg.is_closed()) impl->m_database.delete_tag(effective);
  return e;
}

void RT_Publisher2::set_max_tags(size_t max_tags) { impl->m_max_tags = max_tags; }

rt_errno RT_Publisher2::get_notify_socket(int* fd) {
  return impl->m_tcp_client->get_notify_socket(fd);
}

rt_errno RT_Publisher2::dispatch_requests(bool* did_work) {
  return impl->dispatch_requests(did_work);
}

bool RT_Publisher2::is_connected() const { return impl->m_tcp_client->is_connected(); }

rt_errno RT_Publisher2::disconnect() {
  impl->m_tcp_client->disconnect();
  impl->m_database.clear_all_tags();
  impl->m_protocol.reset(new RT_Protocol(true));
  impl->m_engine_queued = 0;
  return RT_NO_ERROR;
}

}  // namespace vorn
