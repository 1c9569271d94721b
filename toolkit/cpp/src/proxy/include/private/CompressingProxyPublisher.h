// A complete compressing proxy for local publication, run on a reactor of
// its own: a core whose DEALER exchanges compressed batches with a
// compression router (every message with content leaves at once), an XPUB
// interface local subscribers connect to, and a control path through which
// any other thread asks the reactor's thread to connect or disconnect the
// core socket and waits (up to 5 s) for the answer as an Error. Built only by
// create(); the owner starts it, and stops it before releasing it.
#pragma once

#include <memory>
#include <string>

#include "CompressingProxyCore.h"
#include "CompressingProxyInterface.h"
#include "Error.h"
#include "Responder.h"
#include "ZmqReactor.h"
#include "private/SocketFactorySet.h"

namespace Quorvel {
namespace Datafeed {

class QRVQD_API CompressingProxyPublisher
    : public pxn::ZmqReactor,
      public pxn::IMonitorable,
      public std::enable_shared_from_this<CompressingProxyPublisher> {
 public:
  // Answers control requests on the reactor's thread.
  class QRVQD_API ControlMessageProcessor : public pxn::MessageProcessor {
   public:
    enum MsgType : uint32_t { CONNECT = 0, DISCONNECT = 1 };

    explicit ControlMessageProcessor(std::weak_ptr<CompressingProxyPublisher> owner);
    ~ControlMessageProcessor() override = default;
    void process(zmq::multipart_t& request) override;

   private:
    void handle_connect(zmq::multipart_t& request);
    void handle_disconnect(zmq::multipart_t& request);
    void post_error(zmq::multipart_t& request, const Error& error);
    void post_no_error(zmq::multipart_t& request);
    void post_too_few_args_error(zmq::multipart_t& request, const std::string& operation);
    void post_owner_expired_error(zmq::multipart_t& request, const std::string& operation);

    std::weak_ptr<CompressingProxyPublisher> m_owner;
  };

  static constexpr int kControlTimeoutMs = 5000;

  static std::shared_ptr<CompressingProxyPublisher> create(const std::string& publisher_address,
                                                           const std::string& interface_address,
                                                           const SocketFactorySet& factories);
  ~CompressingProxyPublisher() override;

  Error connect(const std::string& router_address);
  Error connect(const std::string& router_address, const std::string& identity);
  Error disconnect(const std::string& router_address);
  const std::string& get_publisher_address() const { return m_publisher_address; }

  // Watches the router connection; runs the monitor's loop on the calling
  // thread until the monitor is stopped. Needs a started reactor.
  void attach_to_monitor(pxn::ISocketMonitor& monitor) override;

 protected:
  void initialize_poller() override;

 private:
  explicit CompressingProxyPublisher(const SocketFactorySet& factories);
  void init(const std::string& publisher_address, const std::string& interface_address,
            const SocketFactorySet& factories);
  Error send_request(zmq::multipart_t& request, const std::string& what);

  SocketFactorySet m_factories;
  std::string m_publisher_address;
  std::shared_ptr<pxn::CompressingProxyCore> m_core;
  std::shared_ptr<pxn::CompressingProxyXPub> m_interface;
  std::shared_ptr<pxn::Responder> m_control_responder;
};

}  // namespace Datafeed
}  // namespace Quorvel
