#include <vorn/SimpleXMLParser.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vorn {

namespace {

enum ParseState { SEEK_TAG = 1, IN_TAG = 2, IN_TEXT = 3, TAG_DONE = 4 };

inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

inline const char* skip_space(const char* p) {
  while (*p && is_space(*p)) ++p;
  return p;
}

}  // namespace

const std::string* SimpleXMLElement::find_attribute(const char* attr_name) const {
  if (!attr_name) return nullptr;
  for (const auto& a : attributes)
    if (a.first == attr_name) return &a.second;
  return nullptr;
}

void SimpleXMLElement::clear() {
  name.clear();
  text.clear();
  attributes.clear();
}

void SimpleXMLElement::load_attributes(const char* e) {
  if (!e) return;
  const char* p = e;
  while (*p) {
    p = skip_space(p);
    const char* eq = std::strchr(p, '=');
    if (!eq) return;
    const char* name_end = eq;
    while (name_end > p && is_space(name_end[-1])) --name_end;
    std::string attr_name(p, name_end);

    p = skip_space(eq + 1);
    if (*p == '"' || *p == '\'') {
      const char* close = std::strchr(p + 1, *p);
      if (close) {
        attributes.emplace_back(std::move(attr_name), std::string(p + 1, close));
        p = close + 1;
      } else {
        attributes.emplace_back(std::move(attr_name), std::string(p + 1));
        return;
      }
    } else if (!*p) {
      attributes.emplace_back(std::move(attr_name), std::string());
      return;
    } else {
      const char* start = p;
      while (*p && !is_space(*p)) ++p;
      attributes.emplace_back(std::move(attr_name), std::string(start, p));
    }
  }
}

std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& elem) {
  os << '<' << elem.name;
  for (const auto& a : elem.attributes) os << ' ' << a.first << "=\"" << a.second << '"';
  return os << ">\n" << elem.text;
}

SimpleXMLParser::SimpleXMLParser() : m_parse_state(SEEK_TAG), m_r_pos(0), m_need_line(true) {}

SimpleXMLParser::~SimpleXMLParser() = default;

int SimpleXMLParser::open(const char* filename) {
  m_infile.reset();
  if (!filename) {
    init();
    return -1;
  }
  auto file = std::make_unique<std::ifstream>(filename, std::ios::in | std::ios::binary);
  if (!file->is_open()) {
    init();
    return -1;
  }
  m_infile = std::move(file);
  return init();
}

int SimpleXMLParser::open_string(const std::string& input) {
  m_infile = std::make_unique<std::istringstream>(input);
  return init();
}

int SimpleXMLParser::open_c_str(const char* input, size_t input_size) {
  m_infile =
      std::make_unique<std::istringstream>(input ? std::string(input, input_size) : std::string());
  return init();
}

int SimpleXMLParser::init() {
  m_parse_state = SEEK_TAG;
  m_element.clear();
  m_buff.clear();
  m_r_pos = 0;
  m_need_line = true;
  return (m_infile && !m_infile->fail()) ? 0 : -1;
}

// Lines are read whole, however long: a line that does not fit a fixed
// buffer must not end the input silently and lose every later element.
bool SimpleXMLParser::read_line() {
  if (!m_infile) return false;
  while (std::getline(*m_infile, m_buff)) {
    if (m_buff.empty() || m_buff[0] == '#') continue;
    m_r_pos = 0;
    m_need_line = false;
    return true;
  }
  m_buff.clear();
  return false;
}

void SimpleXMLParser::finish_element(SimpleXMLElement& elem) {
  // The element text may hold a NUL read from the input; like the rest of
  // the tag text it then ends there.
  const char* p = skip_space(m_element.c_str());
  const char* name_end = p;
  while (*name_end && !is_space(*name_end)) ++name_end;
  elem.name.assign(p, name_end);
  elem.load_attributes(name_end);
  m_element.clear();
}

bool SimpleXMLParser::get_next_element(SimpleXMLElement& elem) {
  elem.clear();
  if (m_parse_state != SEEK_TAG) return false;

  for (;;) {
    if (m_need_line || m_r_pos >= m_buff.size()) {
      if (!read_line()) {
        if (m_parse_state == IN_TEXT) {
          // The last tag of the input: returned now, and the next call ends.
          finish_element(elem);
          return true;
        }
        return false;
      }
    }
    size_t found;
    switch (m_parse_state) {
      case SEEK_TAG:
        found = m_buff.find('<', m_r_pos);
        if (found == std::string::npos) {
          m_need_line = true;
        } else {
          m_r_pos = found + 1;
          m_parse_state = IN_TAG;
        }
        break;
      case IN_TAG:
        found = m_buff.find('>', m_r_pos);
        if (found == std::string::npos) {
          m_element.append(m_buff, m_r_pos, std::string::npos);
          m_need_line = true;
        } else {
          m_element.append(m_buff, m_r_pos, found - m_r_pos);
          m_r_pos = found + 1;
          m_parse_state = IN_TEXT;
        }
        break;
      case IN_TEXT:
        found = m_buff.find('<', m_r_pos);
        if (found == std::string::npos) {
          elem.text.append(m_buff, m_r_pos, std::string::npos);
          m_need_line = true;
        } else {
          elem.text.append(m_buff, m_r_pos, found - m_r_pos);
          m_r_pos = found;
          m_parse_state = TAG_DONE;
        }
        break;
      default:  // TAG_DONE: the next tag's '<' stays for the next call
        finish_element(elem);
        m_parse_state = SEEK_TAG;
        return true;
    }
  }
}

}  // namespace vorn
