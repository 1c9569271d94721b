// A text copied to the very end of a readable page, with an inaccessible page
// right behind it: code that reads one byte beyond the text faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vorn_test {
class PageEnd {
 public:
  PageEnd() : m_page(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    m_base = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    if (m_base != nullptr && mprotect(m_base + m_page, m_page, PROT_NONE) != 0) {
      munmap(m_base, 2 * m_page);
      m_base = nullptr;
    }
  }
  ~PageEnd() {
    if (m_base != nullptr) munmap(m_base, 2 * m_page);
  }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  bool ok() const { return m_base != nullptr; }
  const char* place(const std::string& text) {
    char* at = m_base + m_page - text.size();
    std::memcpy(at, text.data(), text.size());
    return at;
  }

 private:
  size_t m_page;
  char* m_base;
};

}  // namespace vorn_test
