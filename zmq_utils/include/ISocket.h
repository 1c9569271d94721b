// The socket abstraction every component makes, polls and reads its ZeroMQ
// sockets through: one socket, a factory by ZeroMQ socket type, a poll list
// with a handler per readable socket, and the small frame readers of the
// data path. ZeroMQ failures raise zmq::error_t; a send or receive that
// would block is a normal result (0 or false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <vorn/Export.h>

namespace pxn {

// First byte of a subscription message on an XPUB/XSUB socket.
const char SUBSCRIBE = 1;
const char UNSUBSCRIBE = 0;

class QRVQD_API ISocket {
 public:
  typedef std::shared_ptr<ISocket> ptr;
  typedef std::unique_ptr<ISocket> u_ptr;

  virtual ~ISocket() = default;

  virtual void close() = 0;
  virtual void setsockopt(int option, const void* value, size_t length) = 0;
  virtual void getsockopt(int option, void* value, size_t* length) = 0;
  virtual void bind(const std::string& address) = 0;
  virtual void unbind(const std::string& address) = 0;
  virtual void connect(const std::string& address) = 0;
  virtual void disconnect(const std::string& address) = 0;
  // True while the socket handle is open; says nothing about peers.
  virtual bool connected() = 0;
  virtual size_t send(const void* data, size_t length, int flags) = 0;
  virtual bool send(zmq::message_t& frame, int flags) = 0;
  virtual bool send(zmq::message_t&& frame, int flags) = 0;
  virtual size_t recv(void* buffer, size_t length, int flags) = 0;
  virtual bool recv(zmq::message_t& frame, int flags) = 0;
  virtual bool recv(zmq::multipart_t& message, int flags) = 0;

  void setsockopt(int option, const std::string& value) {
    setsockopt(option, value.data(), value.size());
  }
  bool send(zmq::message_t& frame) { return send(frame, 0); }
  bool send(zmq::message_t&& frame) { return send(frame, 0); }
  // Sends the frames in order, taking each out of `message`. On a refused
  // frame (would block) returns false: that frame is dropped, the frames
  // behind it stay in `message`.
  bool send(zmq::multipart_t& message, int flags);
  size_t recv(void* buffer, size_t length) { return recv(buffer, length, 0); }
  bool recv(zmq::message_t& frame) { return recv(frame, 0); }
  bool recv(zmq::multipart_t& message) { return recv(message, 0); }

  // What a bounded receive took off the socket.
  struct Receipt {
    uint64_t size = 0;       // the whole message: its frames' bytes, each frame counted
                             // with FRAME_OVERHEAD more
    bool oversized = false;  // over the bound: read off and dropped, `message` empty
    uint64_t most_held = 0;  // the most bytes (counted as `size`) held at any one time
  };
  // The bytes a frame costs beyond its content, so that a message of many
  // empty frames is bounded too.
  static constexpr uint64_t FRAME_OVERHEAD = 64;
  // Receives one message like recv(message, flags), but holds at most
  // `max_bytes` (negative: no bound) of it, all frames together. The frames
  // of a larger message are still read off the socket, so the next message
  // starts clean, but each is released before the next is read, and those
  // already held are released as soon as the bound is passed.
  bool recv(zmq::multipart_t& message, int flags, int64_t max_bytes, Receipt& receipt);
};

class QRVQD_API ISocketFactory {
 public:
  typedef std::shared_ptr<ISocketFactory> ptr;

  virtual ~ISocketFactory() = default;
  virtual ISocket::u_ptr create_unique(int type) = 0;
  virtual ISocket::ptr create_shared(int type) = 0;
};

struct PollItem {
  typedef std::function<void(std::shared_ptr<ISocket>)> SocketHandler;

  ISocket::ptr socket;
  SocketHandler on_socket_readable;
};

class QRVQD_API IPoll {
 public:
  typedef std::shared_ptr<IPoll> ptr;
  typedef std::vector<PollItem> PollItems;

  virtual ~IPoll() = default;
  virtual bool set_poll_items(PollItems& items) = 0;
  virtual int poll(long timeout_ms) = 0;
};

class QRVQD_API IPollFactory {
 public:
  typedef std::shared_ptr<IPollFactory> ptr;

  virtual ~IPollFactory() = default;
  virtual IPoll::ptr create_shared() = 0;
};

// Frame `index` of `message` as a string of its full size.
QRVQD_API std::string peekstr(const zmq::multipart_t& message, size_t index);

// The first sizeof(T) bytes of frame `index`, host byte order. The caller
// guarantees the frame exists and is long enough.
template <typename T>
inline T peektyp(const zmq::multipart_t& message, size_t index) {
  T value;
  std::memcpy(&value, message[index].data(), sizeof(T));
  return value;
}

}  // namespace pxn
