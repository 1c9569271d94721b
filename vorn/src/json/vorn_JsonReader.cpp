// The chunked pull tokenizer. A token cut by the end of a chunk is carried in
// the token's text buffer and finished when the next chunk arrives, so the
// same document split anywhere yields the same tokens.
#include <vorn/JsonReader.h>

#include <vorn/utils/string_utils.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sstream>
#include <string>

#include "json/json_detail.h"

namespace vorn {

using namespace json_detail;

namespace {

// Byte classes of the tokenizer's hot loops.
// c_fraction marks the number bytes that make a number decimal.
enum : unsigned char { c_ws = 1, c_num = 2, c_fraction = 4 };

struct ByteClasses {
  unsigned char c[256];
  ByteClasses() : c() {
    for (unsigned char b : {' ', '\t', '\n', '\v', '\f', '\r'}) c[b] = c_ws;
    for (int b = '0'; b <= '9'; ++b) c[b] = c_num;
    for (unsigned char b : {'+', '-'}) c[b] = c_num;
    for (unsigned char b : {'.', 'e', 'E'}) c[b] = c_num | c_fraction;
  }
};
const ByteClasses s_classes;

inline unsigned char byte_class(char ch) { return s_classes.c[static_cast<unsigned char>(ch)]; }
inline bool is_ws(char ch) { return byte_class(ch) == c_ws; }

size_t put_utf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Four hex digits; the digits themselves are not validated, as the
// framework's other readers of this text never did either.
uint32_t hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v = (v << 4) |
        (static_cast<uint32_t>(g_private_hex_translate_buffer[static_cast<unsigned char>(p[i])]) &
         0xF);
  }
  return v;
}

// The first quotation mark or backslash in [p, e), or e. Strings are the
// bulk of most documents, so sixteen bytes are tested at a time.
inline const char* find_quote_or_backslash(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < e && *p != '"' && *p != '\\') ++p;
  return p;
}

// A literal's bytes against its lower-case spelling, ignoring ASCII case as
// strncasecmp does for these letters.
inline bool literal_matches(const char* text, const char* literal, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char lower = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
    if (lower != static_cast<unsigned char>(literal[i])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Escaping
// ---------------------------------------------------------------------------

namespace {

// Rewrites the escapes of in[first, n) into out, which may be in itself: no
// escape is shorter than what it stands for, so writing never overtakes
// reading. With out null only checks. Returns the output length (counted
// from first) or -1 for an invalid escape.
long unescape(const char* in, size_t first, size_t n, char* out) {
  size_t r = first;
  size_t w = 0;
  while (r < n) {
    const char ch = in[r];
    if (ch != '\\') {
      if (out) out[w] = ch;
      ++w;
      ++r;
      continue;
    }
    if (r + 1 >= n) return -1;
    char single = 0;
    switch (in[r + 1]) {
      case '"':
      case '/':
      case '\\':
        single = in[r + 1];
        break;
      case 'b':
        single = '\b';
        break;
      case 'f':
        single = '\f';
        break;
      case 'n':
        single = '\n';
        break;
      case 'r':
        single = '\r';
        break;
      case 't':
        single = '\t';
        break;
      case 'u':
        break;
      default:
        return -1;
    }
    if (single) {
      if (out) out[w] = single;
      ++w;
      r += 2;
      continue;
    }
    if (n - (r + 2) < 4) {
      // Too short to be an escape: the rest is kept as written.
      if (out) std::memmove(out + w, in + r, n - r);
      w += n - r;
      r = n;
      continue;
    }
    char utf8[4];
    size_t len;
    const uint32_t u = hex4(in + r + 2);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (n - (r + 6) >= 6 && in[r + 6] == '\\' && in[r + 7] == 'u') {
        const uint32_t l = hex4(in + r + 8);
        if (l >= 0xDC00 && l <= 0xDFFF) {
          len = put_utf8(utf8, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
        } else {
          len = put_utf8(utf8, 0xFFFD);
        }
        r += 12;
      } else {
        len = put_utf8(utf8, 0xFFFD);
        r += 6;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      len = put_utf8(utf8, 0xFFFD);
      r += 6;
    } else {
      len = put_utf8(utf8, u);
      r += 6;
    }
    if (out) std::memcpy(out + w, utf8, len);
    w += len;
  }
  return static_cast<long>(w);
}

}  // namespace

int json_unescape_string(JsonString& s) {
  const size_t first = s.find('\\');
  if (first == JsonString::npos) return 0;
  // Checked first, so a refused text is left as it was.
  if (unescape(s.data(), first, s.size(), nullptr) < 0) return -1;
  char* base = &s[0];
  const long w = unescape(base, first, s.size(), base + first);
  s.resize(first + static_cast<size_t>(w));
  return 0;
}

void json_escape_string(JsonString& s) {
  static const char hex[] = "0123456789ABCDEF";
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && static_cast<unsigned char>(s[i]) >= 0x20 && s[i] != '"' && s[i] != '\\') ++i;
  if (i == n) return;
  JsonString out;
  out.reserve(n + 16);
  out.append(s, 0, i);
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  s.swap(out);
}

// ---------------------------------------------------------------------------
// JsonToken
// ---------------------------------------------------------------------------

JsonToken::JsonToken()
    : m_type(json_token_continue),
      m_partial_token_type(json_token_whitespace),
      m_integer(0),
      m_uinteger(0),
      m_decimal(0),
      m_token_data(nullptr),
      m_token_size(0) {}

JsonToken::JsonToken(Type type, const char* data, size_t size)
    : m_type(type),
      m_partial_token_type(json_token_whitespace),
      m_integer(0),
      m_uinteger(0),
      m_decimal(0),
      m_token_data(data),
      m_token_size(size) {}

const JsonString& JsonToken::string() const {
  if (m_tbuff.empty() && m_token_size != 0) m_tbuff.assign(m_token_data, m_token_size);
  return m_tbuff;
}

int64_t JsonToken::integer() const {
  if (m_type == json_token_string) return std::strtoll(string().c_str(), nullptr, 10);
  return m_integer;
}

uint64_t JsonToken::uinteger() const {
  if (m_type == json_token_string) return std::strtoull(string().c_str(), nullptr, 10);
  return m_uinteger;
}

double JsonToken::decimal() const {
  if (m_type == json_token_string) return std::strtod(string().c_str(), nullptr);
  return m_decimal;
}

bool JsonToken::boolean() const {
  if (m_type != json_token_string) return m_integer != 0;
  return text_to_boolean(string().c_str());
}

std::ostream& operator<<(std::ostream& os, const JsonToken& t) {
  switch (t.type()) {
    case JsonToken::json_token_continue: {
      JsonToken partial(t.continuation_type(), t.data(), 0);
      partial.m_tbuff = t.m_tbuff;
      return os << "CONTINUE " << partial;
    }
    case JsonToken::json_token_eof:
      return os << "EOF";
    case JsonToken::json_token_whitespace:
      return os << "ws[" << t.string() << "]";
    case JsonToken::json_token_comment:
      return os << "comment[" << t.string() << "]";
    case JsonToken::json_token_comma:
      return os << "comma[" << t.string() << "]";
    case JsonToken::json_token_colon:
      return os << "colon[" << t.string() << "]";
    case JsonToken::json_token_null:
      return os << "null[" << t.string() << "]";
    case JsonToken::json_token_bool:
      return os << "bool[" << t.string() << "] = " << (t.boolean() ? "true" : "false");
    case JsonToken::json_token_integer:
      return os << "int[" << t.string() << "] = " << t.integer();
    case JsonToken::json_token_decimal:
      return os << "dec[" << t.string() << "] = " << t.decimal();
    case JsonToken::json_token_uinteger:
      return os << "uint[" << t.string() << "] = " << t.uinteger();
    case JsonToken::json_token_string:
      return os << "str[" << t.string() << "]";
    case JsonToken::json_token_object_key:
      return os << "OBJ_KEY[" << t.string() << "]";
    case JsonToken::json_token_object_begin:
      return os << "OBJ_BEGIN[" << t.string() << "]";
    case JsonToken::json_token_error:
      return os << "ERROR[" << t.string() << "]";
    case JsonToken::json_token_object_end:
      return os << "OBJ_END";
    case JsonToken::json_token_array_begin:
      return os << "ARRAY_BEGIN";
    case JsonToken::json_token_array_end:
      return os << "ARRAY_END";
    default:
      return os << "???[" << static_cast<int32_t>(t.type()) << "]";
  }
}

// ---------------------------------------------------------------------------
// JsonReader
// ---------------------------------------------------------------------------

// Starts as reset() leaves a reader, so a subclass that forgets to reset
// still reads a document instead of popping an empty context stack.
JsonReader::JsonReader()
    : m_line_number(1), m_pp(nullptr), m_pe(nullptr), m_comments(false), m_eos(false) {
  reset();
}

JsonReader::~JsonReader() = default;

void JsonReader::underflow() {
  m_pp = nullptr;
  m_pe = nullptr;
  m_eos = true;
}

void JsonReader::set_buffer(const void* begin, const void* end, bool eos) {
  m_pp = static_cast<const char*>(begin);
  m_pe = static_cast<const char*>(end);
  m_eos = eos;
}

JsonReader& JsonReader::reset() {
  m_pp = nullptr;
  m_pe = nullptr;
  m_eos = false;
  reset2();
  m_allowed_tokens.back() = json_token_begin;
  return *this;
}

JsonReader& JsonReader::reset2() {
  m_allowed_tokens.clear();
  m_allowed_tokens.push_back(json_token_begin | k_eof);
  m_token = JsonToken();
  m_line_number = 1;
  m_comments = false;
  return *this;
}

void JsonReader::update_context() { complete_value(m_allowed_tokens); }

size_t JsonReader::parse_error(const char* message, const char* pp, size_t size) {
  m_token.m_type = JsonToken::json_token_error;
  m_token.m_token_data = pp;
  m_token.m_token_size = size;
  m_token.m_integer = 0;
  m_token.m_decimal = 0;
  JsonString text(message);
  text += " - ...|";
  if (size != 0) text.append(pp, size < 16 ? size : 16);
  text += "|... at line: ";
  text += std::to_string(m_line_number);
  m_token.m_tbuff.swap(text);
  m_eos = true;
  return size;
}

void JsonReader::set_error(const char* message) {
  if (error()) return;
  std::ostringstream os;
  os << message << " got (" << m_token << ") at line: " << m_line_number;
  m_token.m_tbuff = os.str();
  m_token.m_type = JsonToken::json_token_error;
  m_token.m_token_data = nullptr;
  m_token.m_token_size = 0;
  m_token.m_integer = 0;
  m_token.m_decimal = 0;
  m_eos = true;
  m_pp = m_pe;
}

// The message shows the whole carried text; the position shows this chunk's part.
size_t JsonReader::partial_token_error(const char* pp, size_t size) {
  JsonString message(JsonText::PARTIAL_TOKEN);
  message += m_token.m_tbuff;
  message += ']';
  return parse_error(message.c_str(), pp, size);
}

namespace {
// An optional sign and 1 to 18 digits: converted here without overflow, with
// the result fast_atoi64 gives for such texts. Anything else is left to it.
bool plain_integer(const char* p, size_t n, int64_t* out) {
  const char* e = p + n;
  bool negative = false;
  if (p < e && (*p == '-' || *p == '+')) negative = *p++ == '-';
  const size_t digits = static_cast<size_t>(e - p);
  if (digits == 0 || digits > 18) return false;
  uint64_t v = 0;
  for (; p < e; ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}
}  // namespace

// Finishes a string whose text (without quotes) is known; consumed counts
// the bytes of this chunk up to and including the closing quote.
inline size_t JsonReader::finish_string(const char* text, size_t len, size_t consumed) {
  m_token.m_integer = 0;
  m_token.m_decimal = 0;
  uint32_t& top = m_allowed_tokens.back();
  if (top & k_key) {
    m_token.m_type = JsonToken::json_token_object_key;
    top = k_colon;
  } else {
    m_token.m_type = JsonToken::json_token_string;
    complete_value(m_allowed_tokens);
  }
  m_token.m_token_data = text;
  m_token.m_token_size = len;
  return consumed;
}

// One pass over a number of the plain form [sign] digits [. digits]
// [e [sign] digits] that lies whole in the chunk, when its value needs no
// library conversion: at most 18 digits for an integer, and for a decimal
// digits that make at most 2^53 with a power of ten within 10^-22..10^22
// (both exact doubles, so one rounded operation gives the correctly rounded
// value). Returns the bytes consumed, or 0 to leave the text to the general
// path, which gives the same results.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline size_t
JsonReader::plain_number(const char* pp, size_t size, bool eos) {
  static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = pp;
  const char* const e = pp + size;
  const bool negative = *p == '-';
  if (negative || *p == '+') ++p;
  uint64_t mantissa = 0;
  const char* const int_start = p;
  while (p < e && static_cast<unsigned>(*p - '0') <= 9)
    mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  size_t digits = static_cast<size_t>(p - int_start);
  if (digits == 0) return 0;
  bool decimal = false;
  int exponent = 0;
  if (p < e && *p == '.') {
    const char* const frac = ++p;
    while (p < e && static_cast<unsigned>(*p - '0') <= 9)
      mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == frac) return 0;
    digits += static_cast<size_t>(p - frac);
    exponent = -static_cast<int>(p - frac);
    decimal = true;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool exp_negative = p < e && *p == '-';
    if (p < e && (*p == '-' || *p == '+')) ++p;
    const char* const exp_start = p;
    int written = 0;
    while (p < e && static_cast<unsigned>(*p - '0') <= 9 && p - exp_start < 4)
      written = written * 10 + (*p++ - '0');
    if (p == exp_start) return 0;
    exponent += exp_negative ? -written : written;
    decimal = true;
  }
  // The run must end here: at a byte outside it, or at the end of input.
  if (p < e ? (byte_class(*p) & c_num) != 0 : !eos) return 0;
  if (digits > (decimal ? 19u : 18u)) return 0;
  if (decimal && (mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22)) return 0;
  const size_t n = static_cast<size_t>(p - pp);
  m_token.m_token_data = pp;
  m_token.m_token_size = n;
  if (!decimal) {
    const int64_t i = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
    m_token.m_type = JsonToken::json_token_integer;
    m_token.m_integer = i;
    m_token.m_decimal = static_cast<double>(i);
  } else {
    double d = static_cast<double>(mantissa);
    if (exponent > 0) {
      d *= powers[exponent];
    } else if (exponent < 0) {
      d /= powers[-exponent];
    }
    if (negative) d = -d;
    m_token.m_type = JsonToken::json_token_decimal;
    m_token.m_decimal = d;
    // |d| < 2^53 * 10^22: only the saturation of saturating_int64 can apply.
    m_token.m_integer = d >= 9223372036854775808.0    ? INT64_MAX
                        : d <= -9223372036854775808.0 ? INT64_MIN
                                                      : static_cast<int64_t>(d);
  }
  complete_value(m_allowed_tokens);
  return n;
}

size_t JsonReader::parse_number(const char* pp, size_t size, bool decimal, bool is_unsigned,
                                bool eos) {
  (void)is_unsigned;
  // No shortcut through plain_number() here: the tokenizer has tried it
  // already, and a caller's decimal mode must hold for "5" as well.
  size_t n = 0;
  unsigned char seen = decimal ? c_fraction : 0;
  for (; n < size; ++n) {
    const unsigned char c = byte_class(pp[n]);
    if ((c & c_num) == 0) break;
    seen |= c;
  }
  decimal = (seen & c_fraction) != 0;
  JsonString& buf = m_token.m_tbuff;
  if (n == size && !eos) {
    m_token.m_type = JsonToken::json_token_continue;
    m_token.m_partial_token_type =
        decimal ? JsonToken::json_token_decimal : JsonToken::json_token_integer;
    buf.append(pp, n);
    return n;
  }
  const char* text;
  size_t len;
  if (buf.empty()) {
    // Whole in this chunk: read in place, the text buffer is filled on demand.
    text = pp;
    len = n;
  } else {
    buf.append(pp, n);
    text = buf.data();
    len = buf.size();
  }
  m_token.m_token_data = text;
  m_token.m_token_size = len;
  if (decimal) {
    m_token.m_type = JsonToken::json_token_decimal;
    m_token.m_decimal = parse_double(text, len);
    m_token.m_integer = saturating_int64(m_token.m_decimal);
  } else {
    int64_t i;
    if (!plain_integer(text, len, &i)) i = fast_atoi64(text, len);
    // Only a text the signed reading saturated can hold an unsigned value
    // beyond the signed range; anything else is an ordinary integer, which
    // also keeps texts that are no numbers at all ("1+2") of one kind.
    if (i == INT64_MAX) {
      const char* digits = text;
      size_t dlen = len;
      if (dlen != 0 && *digits == '+') {
        ++digits;
        --dlen;
      }
      uint64_t u = fast_atoui64(digits, dlen);
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        m_token.m_type = JsonToken::json_token_uinteger;
        m_token.m_uinteger = u;
        m_token.m_decimal = static_cast<double>(u);
        complete_value(m_allowed_tokens);
        return n;
      }
    }
    m_token.m_type = JsonToken::json_token_integer;
    m_token.m_integer = i;
    m_token.m_decimal = static_cast<double>(i);
  }
  complete_value(m_allowed_tokens);
  return n;
}

size_t JsonReader::parse_token(const char* pp, size_t size, const char* literal, size_t length,
                               JsonToken::Type kind, uint32_t allowed, bool eos) {
  if ((allowed & static_cast<uint32_t>(kind)) == 0)
    return parse_error(JsonText::UNEXPECTED_TOKEN, pp, size);
  JsonString& buf = m_token.m_tbuff;
  if (buf.empty() && size >= length) {
    // Whole in this chunk: read in place, the text buffer is filled on demand.
    if (!literal_matches(pp, literal, length))
      return parse_error(JsonText::PARSE_ERROR_LITERAL, pp, size);
    finish_literal(kind, pp, length, literal[0] == 't');
    return length;
  }
  if (buf.size() >= length) return parse_error(JsonText::INVARIANT_LITERAL, pp, size);
  size_t need = length - buf.size();
  if (size < need) {
    buf.append(pp, size);
    if (eos) return partial_token_error(pp, size);
    m_token.m_type = JsonToken::json_token_continue;
    m_token.m_partial_token_type = kind;
    return size;
  }
  buf.append(pp, need);
  if (!literal_matches(buf.data(), literal, length))
    return parse_error(JsonText::PARSE_ERROR_LITERAL, pp, size);
  finish_literal(kind, buf.data(), buf.size(), literal[0] == 't');
  return need;
}

void JsonReader::finish_literal(JsonToken::Type kind, const char* text, size_t len, bool is_true) {
  m_token.m_type = kind;
  m_token.m_token_data = text;
  m_token.m_token_size = len;
  m_token.m_integer = is_true ? 1 : 0;
  m_token.m_decimal = is_true ? 1.0 : 0.0;
  complete_value(m_allowed_tokens);
}

size_t JsonReader::parse_comment(const char* pp, size_t size, bool eos) {
  JsonString& buf = m_token.m_tbuff;
  size_t i = 0;
  while (buf.size() < 2 && i < size) buf += pp[i++];
  bool done = false;
  size_t end = size;
  if (buf.size() >= 2) {
    if (buf[1] == '*') {
      if (i < size && buf.size() >= 3 && buf.back() == '*' && pp[i] == '/') {
        end = i + 1;
        done = true;
      } else {
        for (size_t j = i; j + 1 < size; ++j) {
          if (pp[j] == '*' && pp[j + 1] == '/') {
            end = j + 2;
            done = true;
            break;
          }
        }
      }
    } else if (buf[1] == '/') {
      const void* nl = i < size ? std::memchr(pp + i, '\n', size - i) : nullptr;
      if (nl) {
        end = static_cast<size_t>(static_cast<const char*>(nl) - pp) + 1;
        done = true;
      }
    } else {
      return parse_error(JsonText::PARSING_COMMENT, pp, size);
    }
  }
  buf.append(pp + i, end - i);
  if (done) {
    m_token.m_type = JsonToken::json_token_comment;
    m_token.m_token_data = buf.data();
    m_token.m_token_size = buf.size();
    m_token.m_integer = 0;
    m_token.m_decimal = 0;
    return end;
  }
  if (eos) return partial_token_error(pp, size);
  m_token.m_type = JsonToken::json_token_continue;
  m_token.m_partial_token_type = JsonToken::json_token_comment;
  return size;
}

// pp points just after the opening quote (or at the new chunk when a string
// is being continued).
size_t JsonReader::parse_string(const char* pp, size_t size, bool continued, bool eos) {
  JsonString& buf = m_token.m_tbuff;
  const char* p = pp;
  const char* e = pp + size;
  const char* close = nullptr;
  bool escaped = false;
  if (!continued) {
    // Fresh string: walk to the closing quote, stepping over each escape.
    while (p < e) {
      p = find_quote_or_backslash(p, e);
      if (p == e) break;
      if (*p == '"') {
        close = p;
        break;
      }
      escaped = true;
      p += 2;
    }
    p = e;  // an unclosed string is carried over whole
  }
  while (p < e) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(e - p)));
    if (!q) break;
    // A quote closes unless an odd number of backslashes precede it, counted
    // back through this chunk and, for a continued string, the carried text.
    size_t backslashes = 0;
    const char* b = q;
    while (b > pp && b[-1] == '\\') {
      --b;
      ++backslashes;
    }
    if (b == pp && continued) {
      for (size_t k = buf.size(); k > 0 && buf[k - 1] == '\\'; --k) ++backslashes;
    }
    if ((backslashes & 1) == 0) {
      close = q;
      break;
    }
    p = q + 1;
  }
  if (!close) {
    buf.append(pp, size);
    if (eos) return partial_token_error(pp, size);
    m_token.m_type = JsonToken::json_token_continue;
    m_token.m_partial_token_type = JsonToken::json_token_string;
    return size;
  }
  const size_t len = static_cast<size_t>(close - pp);
  const size_t consumed = len + 1;
  if (continued) {
    buf.append(pp, len);
    if (buf.find('\\') != JsonString::npos && json_unescape_string(buf) != 0) {
      return parse_error(JsonText::UNEXPECTED_BACKSLASH, pp, size);
    }
    return finish_string(buf.data(), buf.size(), consumed);
  }
  if (escaped) {
    // Unescaped straight from the chunk; no escape is shorter than its text.
    buf.resize(len);
    const long w = unescape(pp, 0, len, &buf[0]);
    if (w < 0) {
      buf.clear();
      return parse_error(JsonText::UNEXPECTED_BACKSLASH, pp - 1, size + 1) - 1;
    }
    buf.resize(static_cast<size_t>(w));
    return finish_string(buf.data(), buf.size(), consumed);
  }
  return finish_string(pp, len, consumed);
}

size_t JsonReader::parse_continue(const char* pp, size_t size, bool eos) {
  switch (m_token.m_partial_token_type) {
    case JsonToken::json_token_comment:
      return parse_comment(pp, size, eos);
    case JsonToken::json_token_null:
      return parse_token(pp, size, "null", 4, JsonToken::json_token_null, m_allowed_tokens.back(),
                         eos);
    case JsonToken::json_token_bool: {
      if (m_token.m_tbuff.empty()) return parse_error(JsonText::BOOL_CONTINUE, pp, size);
      const char c0 = m_token.m_tbuff[0];
      if (c0 == 't' || c0 == 'T') {
        return parse_token(pp, size, "true", 4, JsonToken::json_token_bool, m_allowed_tokens.back(),
                           eos);
      }
      return parse_token(pp, size, "false", 5, JsonToken::json_token_bool, m_allowed_tokens.back(),
                         eos);
    }
    case JsonToken::json_token_integer:
      return parse_number(pp, size, false, false, eos);
    case JsonToken::json_token_decimal:
      return parse_number(pp, size, true, false, eos);
    case JsonToken::json_token_string:
      return parse_string(pp, size, true, eos);
    default:
      return 0;
  }
}

// The tokenizer proper, inlined into next_token(), which runs once per token.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline size_t
JsonReader::parse_chunk(const char* pp, const char* pe, bool eof) {
  const char* const start = pp;
  if (m_token.m_type == JsonToken::json_token_error) return 0;
  if (m_token.m_type == JsonToken::json_token_continue &&
      m_token.m_partial_token_type != JsonToken::json_token_whitespace) {
    const bool comment = m_token.m_partial_token_type == JsonToken::json_token_comment;
    size_t n = parse_continue(pp, static_cast<size_t>(pe - pp), eof);
    if (!comment || m_comments || m_token.m_type != JsonToken::json_token_comment) return n;
    pp += n;
  }

  // Cleared once here and after each skipped comment, the only bytes that
  // leave text in the buffer without returning a token.
  if (!m_token.m_tbuff.empty()) m_token.m_tbuff.clear();
  while (pp < pe) {
    const char ch = *pp;
    const uint32_t allowed = m_allowed_tokens.back();
    const size_t rest = static_cast<size_t>(pe - pp);
    const size_t before = static_cast<size_t>(pp - start);
    switch (ch) {
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
        do {
          if (*pp == '\n') ++m_line_number;
          ++pp;
        } while (pp < pe && is_ws(*pp));
        continue;
      case ',':
        if ((allowed & k_comma) == 0)
          return before + parse_error(JsonText::UNEXPECTED_COMMA, pp, rest);
        m_allowed_tokens.back() =
            (allowed & k_obj_end) ? k_key : static_cast<uint32_t>(json_token_array_val);
        ++pp;
        continue;
      case ':':
        if (allowed != k_colon) return before + parse_error(JsonText::UNEXPECTED_COLON, pp, rest);
        m_allowed_tokens.back() = json_token_object_val;
        ++pp;
        continue;
      case '"':
        if ((allowed & json_token_any_string) == 0)
          return before + parse_error(JsonText::UNEXPECTED_QUOTE, pp, rest);
        return before + 1 + parse_string(pp + 1, rest - 1, false, eof);
      case '+':
      case '-':
        if ((allowed & json_token_any_number) == 0)
          return before + parse_error(JsonText::UNEXPECTED_PLUS_MINUS, pp, rest);
        if (const size_t whole = plain_number(pp, rest, eof)) return before + whole;
        return before + parse_number(pp, rest, false, false, eof);
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if ((allowed & json_token_any_number) == 0)
          return before + parse_error(JsonText::UNEXPECTED_DIGITS, pp, rest);
        if (const size_t whole = plain_number(pp, rest, eof)) return before + whole;
        return before + parse_number(pp, rest, false, false, eof);
      case '/': {
        size_t n = parse_comment(pp, rest, eof);
        if (m_comments || m_token.m_type != JsonToken::json_token_comment) return before + n;
        pp += n;
        m_token.m_tbuff.clear();
        continue;
      }
      case 'n':
      case 'N':
        return before + parse_token(pp, rest, "null", 4, JsonToken::json_token_null, allowed, eof);
      case 't':
      case 'T':
        return before + parse_token(pp, rest, "true", 4, JsonToken::json_token_bool, allowed, eof);
      case 'f':
      case 'F':
        return before + parse_token(pp, rest, "false", 5, JsonToken::json_token_bool, allowed, eof);
      case '{':
      case '[': {
        const bool obj = ch == '{';
        if ((allowed & (obj ? k_obj_begin : k_arr_begin)) == 0) {
          return before + parse_error(obj ? JsonText::UNEXPECTED_OBJ_START
                                          : JsonText::UNEXPECTED_ARRAY_START,
                                      pp, rest);
        }
        if (m_allowed_tokens.size() > max_depth)
          return before + parse_error(JsonText::NESTING_TOO_DEEP, pp, rest);
        m_allowed_tokens.push_back(obj ? k_object_context : k_array_context);
        m_token.m_type =
            obj ? JsonToken::json_token_object_begin : JsonToken::json_token_array_begin;
        m_token.m_token_data = pp;
        m_token.m_token_size = 1;
        m_token.m_integer = 0;
        m_token.m_decimal = 0;
        return before + 1;
      }
      case '}':
      case ']': {
        const bool obj = ch == '}';
        if ((allowed & (obj ? k_obj_end : k_arr_end)) == 0) {
          return before +
                 parse_error(obj ? JsonText::UNEXPECTED_OBJ_END : JsonText::UNEXPECTED_ARRAY_END,
                             pp, rest);
        }
        m_allowed_tokens.pop_back();
        m_token.m_type = obj ? JsonToken::json_token_object_end : JsonToken::json_token_array_end;
        m_token.m_token_data = pp;
        m_token.m_token_size = 1;
        m_token.m_integer = 0;
        m_token.m_decimal = 0;
        complete_value(m_allowed_tokens);
        return before + 1;
      }
      default:
        return before + parse_error(JsonText::UNEXPECTED_CHARACTER, pp, rest);
    }
  }

  // End of the chunk.
  m_token.m_tbuff.clear();
  if (eof) {
    if (m_allowed_tokens.back() == k_eof) {
      m_token.m_type = JsonToken::json_token_eof;
      m_token.m_token_data = pe;
      m_token.m_token_size = 0;
      m_token.m_integer = 0;
      m_token.m_decimal = 0;
      return static_cast<size_t>(pp - start);
    }
    return static_cast<size_t>(pp - start) + parse_error(JsonText::UNEXPECTED_EOF, pp, 0);
  }
  if (m_token.m_type != JsonToken::json_token_continue) {
    m_token.m_type = JsonToken::json_token_continue;
    m_token.m_partial_token_type = JsonToken::json_token_whitespace;
  }
  return static_cast<size_t>(pp - start);
}

size_t JsonReader::parse(const char* pp, const char* pe, bool eof) {
  return parse_chunk(pp, pe, eof);
}

// The next chunk overwrites the current one: a finished token whose text still
// lies in it (a number, a plain string) takes a copy first, so it stays
// printable for error messages and readable for callers that peeked ahead.
void JsonReader::refill() {
  if (m_token.m_type != JsonToken::json_token_continue && m_token.m_tbuff.empty() &&
      m_token.m_token_size != 0) {
    m_token.m_tbuff.assign(m_token.m_token_data, m_token.m_token_size);
    m_token.m_token_data = m_token.m_tbuff.data();
  }
  underflow();
}

bool JsonReader::next_token() {
  for (;;) {
    if (m_pp != m_pe || m_eos) {
      size_t n = parse_chunk(m_pp, m_pe, m_eos);
      if (n != 0) m_pp += n;
      if (m_token.m_type > JsonToken::json_token_eof) return true;
      if (m_token.m_type != JsonToken::json_token_continue) return false;
      if (m_pp != m_pe) continue;
    }
    refill();
  }
}

// Moves to the next byte that is neither white space nor part of a comment,
// refilling as needed. False at the end of the input (recorded as the error
// eof_message, *at_end set) and after a malformed comment.
bool JsonReader::skip_to_significant(const char* eof_message, bool* at_end) {
  *at_end = false;
  for (;;) {
    if (error()) return false;
    if (m_pp == m_pe) {
      if (m_eos) {
        set_error(eof_message);
        *at_end = true;
        return false;
      }
      refill();
      continue;
    }
    const char ch = *m_pp;
    if (is_ws(ch)) {
      if (ch == '\n') ++m_line_number;
      ++m_pp;
      continue;
    }
    if (ch != '/') return true;
    const bool saved = m_comments;
    m_comments = true;
    next_token();
    m_comments = saved;
    if (m_token.m_type != JsonToken::json_token_comment) return false;
  }
}

JsonToken::Type JsonReader::peek_token() {
  for (;;) {
    bool at_end = false;
    if (!skip_to_significant(JsonText::EOF_IN_PEEK, &at_end)) {
      return at_end ? JsonToken::json_token_eof : JsonToken::json_token_error;
    }
    uint32_t& top = m_allowed_tokens.back();
    switch (*m_pp) {
      case ',':
        if ((top & k_comma) == 0) {
          set_error(JsonText::UNEXPECTED_COMMA);
          return JsonToken::json_token_error;
        }
        top = (top & k_obj_end) ? k_key : static_cast<uint32_t>(json_token_array_val);
        ++m_pp;
        continue;
      case ':':
        if (top != k_colon) {
          set_error(JsonText::UNEXPECTED_COLON);
          return JsonToken::json_token_error;
        }
        top = json_token_object_val;
        ++m_pp;
        continue;
      case 'n':
      case 'N':
        return JsonToken::json_token_null;
      case '[':
        return JsonToken::json_token_array_begin;
      case ']':
        return JsonToken::json_token_array_end;
      case '{':
        return JsonToken::json_token_object_begin;
      case '}':
        return JsonToken::json_token_object_end;
      default:
        return JsonToken::json_token_any_value;
    }
  }
}

bool JsonReader::seek_to_next_array_element() {
  bool at_end = false;
  if (!skip_to_significant(JsonText::EOF_IN_ARRAY, &at_end)) return false;
  if (*m_pp == ']') {
    next_token();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Scalar extraction
// ---------------------------------------------------------------------------

bool JsonReader::next_scalar() {
  next_token();
  switch (m_token.m_type) {
    case JsonToken::json_token_null:
    case JsonToken::json_token_bool:
    case JsonToken::json_token_integer:
    case JsonToken::json_token_decimal:
    case JsonToken::json_token_string:
      return true;
    default:
      set_error(JsonText::EXPECTED_VALUE);
      return false;
  }
}

// Integers of every width: a string token's text in decimal, otherwise the
// token's integer, kept in the target's width.
#define VORN_JSON_READ_INTEGER(T)                                                    \
  JsonReader& JsonReader::operator>>(T& v) {                                         \
    if (next_scalar()) v = static_cast<T>(static_cast<uint64_t>(m_token.integer())); \
    return *this;                                                                    \
  }
VORN_JSON_READ_INTEGER(unsigned char)
VORN_JSON_READ_INTEGER(unsigned short)
VORN_JSON_READ_INTEGER(unsigned int)
VORN_JSON_READ_INTEGER(char)
VORN_JSON_READ_INTEGER(short)
VORN_JSON_READ_INTEGER(int)
VORN_JSON_READ_INTEGER(int64_t)
#undef VORN_JSON_READ_INTEGER

JsonReader& JsonReader::operator>>(uint64_t& v) {
  if (next_scalar())
    v = m_token.m_type == JsonToken::json_token_string ? m_token.uinteger()
                                                       : static_cast<uint64_t>(m_token.m_integer);
  return *this;
}

JsonReader& JsonReader::operator>>(double& v) {
  if (next_scalar()) v = m_token.decimal();
  return *this;
}

JsonReader& JsonReader::operator>>(float& v) {
  if (next_scalar()) v = static_cast<float>(m_token.decimal());
  return *this;
}

JsonReader& JsonReader::operator>>(bool& v) {
  if (next_scalar()) v = m_token.boolean();
  return *this;
}

JsonReader& JsonReader::operator>>(JsonString& v) {
  if (next_scalar()) v = m_token.string();
  return *this;
}

JsonReader& JsonReader::operator>>(std::vector<JsonString>& v) {
  next_token();
  if (m_token.m_type == JsonToken::json_token_array_begin) {
    v.clear();
    while (seek_to_next_array_element()) {
      v.emplace_back();
      *this >> v.back();
      if (error()) break;
    }
  } else if (m_token.m_type == JsonToken::json_token_null) {
    v.clear();
  } else {
    set_error(JsonText::EXPECTED_ARRAY_BEGIN);
  }
  return *this;
}

}  // namespace vorn
