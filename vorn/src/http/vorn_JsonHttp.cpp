// Reading JSON from an HTTP body, block by block as the body arrives.
#include <vorn/JsonHttp.h>

#include "json/json_detail.h"

namespace vorn {

JsonHttpContentReader::JsonHttpContentReader(HttpBody& content) : m_content(content) {
  reset();
  m_buff.resize(262144);
}

JsonHttpContentReader::~JsonHttpContentReader() = default;

void JsonHttpContentReader::underflow() {
  const int n = m_content.read(&m_buff[0], m_buff.size());
  if (n < 0) {
    set_error(JsonText::CONTENT_CLOSED);
    set_buffer(m_buff.data(), m_buff.data(), true);
  } else if (n == 0) {
    set_buffer(m_buff.data(), m_buff.data(), true);
  } else {
    set_buffer(m_buff.data(), m_buff.data() + n, false);
  }
}

}  // namespace vorn
