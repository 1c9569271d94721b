/*
 * Runs a compressing proxy on its own reactor and lets other threads steer its core socket through
 * control requests. create() builds the object under a shared_ptr, and init() then makes the core,
 * the XPUB interface and a responder whose processor holds a weak pointer back to the publisher.
 * connect() and disconnect() encode a request, and send_request() hands it to the responder and
 * blocks. The processor then runs on the reactor's thread, acts on m_core and posts a code and
 * description, which send_request() turns back into an Error.
 */
#include "private/CompressingProxyPublisher.h"

#include <vorn/Logger.h>

namespace Quorvel {
namespace Datafeed {

namespace {

// Passed to the ZmqReactor base as its poll timeout in milliseconds and its batch size.
const long kPollTimeoutMs = 1000;
const size_t kPollBatchSize = 1000;

const char kResponderName[] = "CompressingProxyPublisher";
const char kWhatConnect[] = "connect to compression router";
const char kWhatDisconnect[] = "disconnect from compression router";
const char kOpConnect[] = "connect";
const char kOpDisconnect[] = "disconnect";
const char kUnableTo[] = "Unable to ";
const char kTimedOut[] = "Timed out while trying to ";
const char kUnknownError[] = "Unknown error while trying to ";
const char kMalformed[] = "Malformed response when attempting to ";
const char kTooFewParameters[] = "Received request with too few parameteres";
const char kTooFewArguments[] = "Too few arguments to ";
const char kCannot[] = "Cannot ";
const char kShuttingDown[] = " because the compressing proxy publisher is shutting down";
const char kSetIdentity[] = "Set identity to ";
const char kNoIdentity[] = "Connected with no identity set";
const char kCoreConnect[] = "Core connect to ";
const char kCanNotConnect[] = "Can not connect to ";
const char kCanNotDisconnect[] = "Can not disconnect from ";

// Appends the code as a frame holding its raw uint32_t bytes; send_request() and process() read it
// back from frame 1 with peektyp, which is why both first check that frame for at least four
// bytes.
void add_code(zmq::multipart_t& message, uint32_t code) { message.addtyp<uint32_t>(code); }

}  // namespace

std::shared_ptr<CompressingProxyPublisher> CompressingProxyPublisher::create(
    const std::string& publisher_address, const std::string& interface_address,
    const SocketFactorySet& factories) {
  // init() runs here rather than in the constructor because weak_from_this() only yields a live
  // pointer once a shared_ptr owns the object; otherwise the processor would hold an empty weak
  // pointer and answer every request with the shutting-down error.
  std::shared_ptr<CompressingProxyPublisher> publisher(new CompressingProxyPublisher(factories));
  publisher->init(publisher_address, interface_address, factories);
  return publisher;
}

CompressingProxyPublisher::CompressingProxyPublisher(const SocketFactorySet& factories)
    : pxn::ZmqReactor(factories.poll, kPollTimeoutMs, kPollBatchSize) {}

CompressingProxyPublisher::~CompressingProxyPublisher() {
  // The reactor's handlers use the members below; end the loop before they go.
  stop();
}

void CompressingProxyPublisher::init(const std::string& publisher_address,
                                     const std::string& interface_address,
                                     const SocketFactorySet& factories) {
  m_publisher_address = publisher_address;
  m_factories = factories;
  m_core = std::make_shared<pxn::CompressingProxyCore>(interface_address, m_factories.socket);
  // A one-byte limit means every message with content is passed on at once instead of being held
  // for a batch.
  m_core->set_byte_limit(1);
  m_interface = std::make_shared<pxn::CompressingProxyXPub>(publisher_address, interface_address,
                                                            m_factories.socket);
  // The processor holds only a weak pointer, so it does not keep the publisher alive; once the
  // publisher is being destroyed, its lock fails.
  auto processor = std::make_shared<ControlMessageProcessor>(weak_from_this());
  m_control_responder =
      std::make_shared<pxn::Responder>(kResponderName, processor, m_factories.socket);
}

void CompressingProxyPublisher::initialize_poller() {
  // The core binds the interface address, so it goes before the interface.
  m_core->attach_to_poller(m_poller);
  m_interface->attach_to_poller(m_poller);
  m_control_responder->attach_to_poller(m_poller);
}

void CompressingProxyPublisher::attach_to_monitor(pxn::ISocketMonitor& monitor) {
  // Only the core's socket, the one linked to the router, is watched; the interface and the
  // responder are not attached to the monitor.
  m_core->attach_to_monitor(monitor);
}

Error CompressingProxyPublisher::connect(const std::string& router_address) {
  return connect(router_address, std::string());
}

Error CompressingProxyPublisher::connect(const std::string& router_address,
                                         const std::string& identity) {
  zmq::multipart_t request;
  // The frame order (type, address, identity) must match what handle_connect reads: type at index
  // 1, address at 2, identity at 3.
  add_code(request, ControlMessageProcessor::CONNECT);
  request.addstr(router_address);
  request.addstr(identity);
  return send_request(request, kWhatConnect);
}

Error CompressingProxyPublisher::disconnect(const std::string& router_address) {
  zmq::multipart_t request;
  add_code(request, ControlMessageProcessor::DISCONNECT);
  request.addstr(router_address);
  return send_request(request, kWhatDisconnect);
}

Error CompressingProxyPublisher::send_request(zmq::multipart_t& request, const std::string& what) {
  zmq::multipart_t reply;
  // Blocks the calling thread until the reactor's thread answers or kControlTimeoutMs (5000 ms)
  // passes; each failing outcome becomes an Error whose text is a prefix plus what, e.g. "Timed
  // out while trying to connect to compression router".
  switch (m_control_responder->request(request, kControlTimeoutMs, reply)) {
    case pxn::Responder::OK:
      break;
    case pxn::Responder::COMMUNICATION_ERROR:
      return Error(Error::QD_E_PROTOCOL, kUnableTo + what);
    case pxn::Responder::TIMEOUT_ERROR:
      return Error(Error::QD_E_TIMEOUT, kTimedOut + what);
    default:
      return Error(Error::QD_E_UNKNOWN, kUnknownError + what);
  }
  // Reply frames: [request id][code (4 bytes)][description].
  if (reply.size() > 2 && reply[1].size() >= sizeof(uint32_t)) {
    // The code frame is cast straight to ErrorCode, so the caller gets whatever the processor
    // posted; a reply built from Error::NoError yields an Error equal to it.
    return Error(static_cast<Error::ErrorCode>(pxn::peektyp<uint32_t>(reply, 1)),
                 pxn::peekstr(reply, 2));
  }
  // Reached when fewer than three frames came back or frame 1 is shorter than four bytes, e.g. a
  // reply of only [id][code].
  return Error(Error::QD_E_PROTOCOL, kMalformed + what);
}

CompressingProxyPublisher::ControlMessageProcessor::ControlMessageProcessor(
    std::weak_ptr<CompressingProxyPublisher> owner)
    : m_owner(std::move(owner)) {}

void CompressingProxyPublisher::ControlMessageProcessor::process(zmq::multipart_t& request) {
  // The type sits in frame 1, behind frame 0, so a request of fewer than two frames has no type to
  // read.
  if (request.size() < 2) {
    post_error(request, Error(Error::QD_E_PROTOCOL, kTooFewParameters));
    return;
  }
  if (request[1].size() < sizeof(uint32_t)) return;  // not a request type: no reply
  switch (pxn::peektyp<uint32_t>(request, 1)) {
    case CONNECT:
      handle_connect(request);
      break;
    case DISCONNECT:
      handle_disconnect(request);
      break;
    default:
      break;  // unknown types get no reply; the requester times out
  }
}

void CompressingProxyPublisher::ControlMessageProcessor::handle_connect(zmq::multipart_t& request) {
  // Needs four frames: frame 0, the type, the address and the identity; connect() always sends the
  // identity frame, empty when none was given.
  if (request.size() < 4) {
    post_too_few_args_error(request, kOpConnect);
    return;
  }
  const std::string address = pxn::peekstr(request, 2);
  const std::string identity = pxn::peekstr(request, 3);
  try {
    std::shared_ptr<CompressingProxyPublisher> owner = m_owner.lock();
    // The lock fails once the publisher is being destroyed; the request is then answered with a
    // shutdown error and m_core is not touched.
    if (!owner) {
      post_owner_expired_error(request, kOpConnect);
      return;
    }
    // An empty identity selects the core's connect overload that takes none, so connect(address)
    // and connect(address, "") behave the same.
    if (!identity.empty()) {
      VORN_LOG(vorn::VORN_LOG_INFO, kSetIdentity << identity);
      owner->m_core->connect(address, identity);
    } else {
      VORN_LOG(vorn::VORN_LOG_INFO, kNoIdentity);
      owner->m_core->connect(address);
    }
    VORN_LOG(vorn::VORN_LOG_INFO, kCoreConnect << address);
  } catch (const zmq::error_t& e) {
    // The zmq failure text goes back to the caller as a protocol error; returning here keeps the
    // success reply from also being posted.
    post_error(request, Error(Error::QD_E_PROTOCOL, kCanNotConnect + address + ": " + e.what()));
    return;
  }
  post_no_error(request);
}

void CompressingProxyPublisher::ControlMessageProcessor::handle_disconnect(
    zmq::multipart_t& request) {
  if (request.size() < 3) {
    post_too_few_args_error(request, kOpDisconnect);
    return;
  }
  const std::string address = pxn::peekstr(request, 2);
  std::shared_ptr<CompressingProxyPublisher> owner = m_owner.lock();
  if (!owner) {
    post_owner_expired_error(request, kOpDisconnect);
    return;
  }
  try {
    owner->m_core->disconnect(address);
  } catch (const zmq::error_t& e) {
    post_error(request, Error(Error::QD_E_PROTOCOL, kCanNotDisconnect + address + ": " + e.what()));
    return;
  }
  post_no_error(request);
}

void CompressingProxyPublisher::ControlMessageProcessor::post_error(zmq::multipart_t& request,
                                                                    const Error& error) {
  // Only failures are logged, so a success reply leaves no log line.
  if (error.code() != Error::QD_NO_ERROR) VORN_LOG(vorn::VORN_LOG_ERROR, error.description());
  zmq::multipart_t response;
  // The reply is the code as four raw bytes and then the description, the layout send_request()
  // checks before building its Error.
  add_code(response, static_cast<uint32_t>(error.code()));
  response.addstr(error.description());
  post_response_for(request, response);
}

void CompressingProxyPublisher::ControlMessageProcessor::post_no_error(zmq::multipart_t& request) {
  post_error(request, Error::NoError);
}

void CompressingProxyPublisher::ControlMessageProcessor::post_too_few_args_error(
    zmq::multipart_t& request, const std::string& operation) {
  post_error(request, Error(Error::QD_E_SHUTDOWN, kTooFewArguments + operation));
}

void CompressingProxyPublisher::ControlMessageProcessor::post_owner_expired_error(
    zmq::multipart_t& request, const std::string& operation) {
  // For example "Cannot connect because the compressing proxy publisher is shutting down".
  post_error(request, Error(Error::QD_E_SHUTDOWN, kCannot + operation + kShuttingDown));
}

}  // namespace Datafeed
}  // namespace Quorvel
