// The body of an HTTP request or response: a growable byte buffer with a
// content status, which can also carry a body that is still arriving. For
// streaming, the message's owner attaches its condition lock: a producer
// thread appends under that lock and signals, consumer threads read or wait;
// once the body is complete or failed the lock is detached and the body is a
// plain buffer again. Used by requests, responses, multipart forms, the JSON
// body adapters, the clients and the server connections.
#pragma once

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/detail/http_constants.h>

#include <cstddef>
#include <string>

namespace vorn {

class ConditionLock;

class QRVQD_API HttpBody {
 public:
  HttpBody();
  HttpBody(const HttpBody& other);
  HttpBody& operator=(const HttpBody& other);
  // Frees the buffer; neither waits nor touches an attached lock.
  ~HttpBody();

  // Attaches the owner's lock for streaming (the body never owns it).
  void set_lock(ConditionLock* lock) { m_lock = lock; }
  ConditionLock* get_lock() const { return m_lock; }

  // With a lock attached: waits while the status is CONTINUE, then detaches.
  void wait() const;
  // The bytes held now, without waiting for a streaming body to end.
  size_t buffered() const;

  // Moves up to dsize bytes from the front into dest. Returns the count, or
  // -1 when nothing was left and the status is ERROR. A streaming body
  // blocks only while it is empty and still arriving.
  int read(void* dest, size_t dsize);

  HttpBody& append(const void* d, size_t s, HttpContentStatus t);
  HttpBody& append(const void* d, size_t s);
  HttpBody& append(const std::string& s);
  HttpBody& append(const std::string& s, HttpContentStatus t);

  const unsigned char* data() const;
  unsigned char* data();
  const char* c_str() const;
  char* c_str_nc();
  size_t size() const;
  bool empty() const;
  unsigned char& operator[](size_t i);
  const unsigned char& operator[](size_t i) const;
  // Room for approx_size more bytes after the data; write there, then commit.
  unsigned char* reserve(size_t approx_size);
  size_t commit(size_t size);
  void clear();
  void erase(size_t size);
  void resize(size_t n);
  void assign(const void* d, size_t s);
  void assign(const void* d, size_t s, HttpContentStatus t);
  void swap(HttpBody& other);
  void swap(DynBuffer& other);
  void swap(DynBuffer& other, HttpContentStatus t);
  DynBuffer& buffer();
  const DynBuffer& buffer() const;
  HttpContentStatus status() const;
  void status(HttpContentStatus t);

 private:
  mutable ConditionLock* m_lock;
  DynBuffer m_body;
  HttpContentStatus m_status;
};

}  // namespace vorn
