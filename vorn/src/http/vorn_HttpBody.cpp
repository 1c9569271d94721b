// HTTP body with an optional streaming hand-over under the owner's lock.
#include <vorn/HttpBody.h>

#include <vorn/detail/Lock.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {
const size_t k_initial_capacity = 512;
}

HttpBody::HttpBody()
    : m_lock(nullptr), m_body(k_initial_capacity), m_status(HTTPCONTENTSTATUS_UNDEFINED) {}

// The copy waits until the other body's stream has finished. It gets the whole body and its final
// status but no lock, so the copy never streams.
HttpBody::HttpBody(const HttpBody& other)
    : m_lock(nullptr), m_body(k_initial_capacity), m_status(HTTPCONTENTSTATUS_UNDEFINED) {
  other.wait();
  m_body.assign(other.m_body.data(), other.m_body.size());
  m_status = other.m_status;
}

HttpBody& HttpBody::operator=(const HttpBody& other) {
  // Both sides wait before the self-check, so each is detached from its lock before any bytes
  // move.
  wait();
  other.wait();
  if (this == &other) return *this;
  m_body.assign(other.m_body.data(), other.m_body.size());
  m_status = other.m_status;
  return *this;
}

HttpBody::~HttpBody() = default;

// With a lock attached, this blocks until the status leaves CONTINUE and then drops the lock.
// Every later call on this body then takes the unlocked path; a body with no lock returns at once.
void HttpBody::wait() const {
  ConditionLock* lock = m_lock;
  if (lock == nullptr) return;
  pthread_mutex_lock(lock->m_lock_p);
  while (m_status == HTTPCONTENTSTATUS_CONTINUE) pthread_cond_wait(&lock->m_cv, lock->m_lock_p);
  m_lock = nullptr;
  pthread_mutex_unlock(lock->m_lock_p);
}

// This reports the bytes buffered so far without waiting for the stream to end and without
// detaching the lock.
size_t HttpBody::buffered() const {
  ConditionLock* lock = m_lock;
  if (lock == nullptr) return m_body.size();
  pthread_mutex_lock(lock->m_lock_p);
  const size_t n = m_body.size();
  pthread_mutex_unlock(lock->m_lock_p);
  return n;
}

// This moves up to dsize bytes from the front of the buffer into dest and erases them. It returns
// -1 only when nothing was copied and the status is ERROR. Example: dsize 100 with 30 bytes
// buffered returns 30; with 0 buffered and status COMPLETE it returns 0.
int HttpBody::read(void* dest, size_t dsize) {
  ConditionLock* lock = m_lock;
  if (lock == nullptr) {
    const size_t k = std::min(dsize, m_body.size());
    if (k > 0) std::memcpy(dest, m_body.data(), k);
    m_body.erase(k);
    if (k == 0 && m_status == HTTPCONTENTSTATUS_ERROR) return -1;
    return static_cast<int>(k);
  }
  pthread_mutex_lock(lock->m_lock_p);
  // While streaming, this returns as soon as some bytes are copied, or sleeps until the next
  // append signals. Once the status leaves CONTINUE, the lock is dropped as in wait().
  for (;;) {
    const size_t k = std::min(dsize, m_body.size());
    if (k > 0) std::memcpy(dest, m_body.data(), k);
    m_body.erase(k);
    if (m_status != HTTPCONTENTSTATUS_CONTINUE) {
      m_lock = nullptr;
      pthread_mutex_unlock(lock->m_lock_p);
      if (k == 0 && m_status == HTTPCONTENTSTATUS_ERROR) return -1;
      return static_cast<int>(k);
    }
    if (k > 0) {
      pthread_mutex_unlock(lock->m_lock_p);
      return static_cast<int>(k);
    }
    pthread_cond_wait(&lock->m_cv, lock->m_lock_p);
  }
}

// This is the producer's append: data and status change together under the lock. The signal wakes
// a reader blocked in read() or wait().
HttpBody& HttpBody::append(const void* d, size_t s, HttpContentStatus t) {
  ConditionLock* lock = m_lock;
  if (lock == nullptr) {
    m_body.append(d, s);
    m_status = t;
    return *this;
  }
  pthread_mutex_lock(lock->m_lock_p);
  m_body.append(d, s);
  m_status = t;
  pthread_mutex_unlock(lock->m_lock_p);
  pthread_cond_signal(&lock->m_cv);
  return *this;
}

// This owner-side append waits for any stream to end first and leaves the status as it is.
HttpBody& HttpBody::append(const void* d, size_t s) {
  wait();
  m_body.append(d, s);
  return *this;
}

HttpBody& HttpBody::append(const std::string& s) { return append(s.data(), s.size()); }

HttpBody& HttpBody::append(const std::string& s, HttpContentStatus t) {
  return append(s.data(), s.size(), t);
}

// Each accessor from here on waits first, so none of them sees a body that is still being appended
// to.
const unsigned char* HttpBody::data() const {
  wait();
  return m_body.data();
}
unsigned char* HttpBody::data() {
  wait();
  return m_body.data();
}
const char* HttpBody::c_str() const {
  wait();
  return m_body.c_str();
}
char* HttpBody::c_str_nc() {
  wait();
  return m_body.c_str_nc();
}
size_t HttpBody::size() const {
  wait();
  return m_body.size();
}
bool HttpBody::empty() const {
  wait();
  return m_body.empty();
}
unsigned char& HttpBody::operator[](size_t i) {
  wait();
  return m_body[i];
}
const unsigned char& HttpBody::operator[](size_t i) const {
  wait();
  return m_body[i];
}
unsigned char* HttpBody::reserve(size_t approx_size) {
  wait();
  return m_body.reserve_write(approx_size);
}
size_t HttpBody::commit(size_t size) {
  wait();
  return m_body.commit_write(size);
}
void HttpBody::clear() {
  wait();
  m_body.clear();
}
void HttpBody::erase(size_t size) {
  wait();
  m_body.erase(size);
}
void HttpBody::resize(size_t n) {
  wait();
  m_body.resize(n);
}
void HttpBody::assign(const void* d, size_t s) {
  wait();
  m_body.assign(d, s);
}
void HttpBody::assign(const void* d, size_t s, HttpContentStatus t) {
  wait();
  m_body.assign(d, s);
  m_status = t;
}
// Both bodies are waited on before their buffers and statuses are exchanged.
void HttpBody::swap(HttpBody& other) {
  wait();
  other.wait();
  m_body.swap(other.m_body);
  std::swap(m_status, other.m_status);
}
// Only the bytes are exchanged here; the status stays unless the overload below sets one.
void HttpBody::swap(DynBuffer& other) {
  wait();
  m_body.swap(other);
}
void HttpBody::swap(DynBuffer& other, HttpContentStatus t) {
  wait();
  m_body.swap(other);
  m_status = t;
}
DynBuffer& HttpBody::buffer() {
  wait();
  return m_body;
}
const DynBuffer& HttpBody::buffer() const {
  wait();
  return m_body;
}
// With a lock attached, this returns only once the status is no longer CONTINUE.
HttpContentStatus HttpBody::status() const {
  wait();
  return m_status;
}
void HttpBody::status(HttpContentStatus t) {
  wait();
  m_status = t;
}

}  // namespace vorn
