// The header frame of every message the feed servers send: on the control
// channel it is frame 0, on the streaming and recovery connections frame 1
// (frame 0 is the topic there).
//
// Wire form, 9 bytes (a longer frame is accepted, the rest ignored):
//   byte 0     high nibble: protocol version, low nibble: message type
//   bytes 1-8  sender's time stamp, signed 64-bit, big-endian
// The data path decodes a header per message, so everything here is inline
// and allocation-free. Decoding never fails: it reports how many bytes it
// consumed (0 for no bytes, 1 for a frame too short for the time stamp, 9).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

class MsgHeader {
 public:
  static constexpr size_t SIZE = 9;
  static constexpr uint8_t DEFAULT_VERSION = 1;

  MsgHeader() : m_version(0), m_message_type(0), m_time_stamp(0) {}
  // A version-1 header of the given type and time stamp.
  MsgHeader(uint8_t message_type, long time_stamp)
      : m_version(DEFAULT_VERSION),
        m_message_type(static_cast<uint8_t>(message_type & 0x0F)),
        m_time_stamp(time_stamp) {}

  // Returns the bytes consumed: 0 (nothing changed) for no input, 1 when
  // only the version/type byte is there (time stamp 0), otherwise 9.
  size_t deserialize(const unsigned char* data, size_t size) {
    if (data == nullptr || size == 0) return 0;
    m_time_stamp = 0;
    m_version = static_cast<uint8_t>(data[0] >> 4);
    m_message_type = static_cast<uint8_t>(data[0] & 0x0F);
    if (size < SIZE) return 1;
    uint64_t v = 0;
    for (size_t i = 1; i < SIZE; ++i) v = (v << 8) | data[i];
    m_time_stamp = static_cast<int64_t>(v);
    return SIZE;
  }

  uint8_t get_version() const { return m_version; }
  uint8_t get_message_type() const { return m_message_type; }
  int64_t get_time_stamp() const { return m_time_stamp; }
  void set_timestamp(const long& time_stamp) { m_time_stamp = time_stamp; }

  // Nanoseconds since the Unix epoch on the system clock.
  static int64_t now() {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  }

  // The writers return the bytes written (9), or -1 when the buffer is
  // missing or shorter than 9 bytes (nothing is written then).
  int serialize(unsigned char* buffer, int size) const {
    return serialize_type(buffer, size, m_version, m_message_type, m_time_stamp);
  }
  static int serialize(unsigned char* buffer, int size, uint8_t message_type, long time_stamp) {
    return serialize_type(buffer, size, DEFAULT_VERSION, message_type, time_stamp);
  }
  static int serialize_type(unsigned char* buffer, int size, uint8_t version, uint8_t message_type,
                            long time_stamp) {
    if (buffer == nullptr || size < static_cast<int>(SIZE)) return -1;
    buffer[0] = static_cast<unsigned char>(((version & 0x0F) << 4) | (message_type & 0x0F));
    uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(time_stamp));
    for (size_t i = SIZE - 1; i >= 1; --i) {
      buffer[i] = static_cast<unsigned char>(v & 0xFF);
      v >>= 8;
    }
    return static_cast<int>(SIZE);
  }

 private:
  uint8_t m_version;
  uint8_t m_message_type;
  int64_t m_time_stamp;
};
