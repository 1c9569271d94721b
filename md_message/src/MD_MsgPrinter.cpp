// Message and value printing, and decimal rendering of doubles.
#include <MD/MD_MsgPrinter.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace MD {

namespace base10_optimised {
const int32_t pow10[10] = {1,      10,      100,      1000,      10000,
                           100000, 1000000, 10000000, 100000000, 1000000000};
const int64_t pow10_64[19] = {1LL,
                              10LL,
                              100LL,
                              1000LL,
                              10000LL,
                              100000LL,
                              1000000LL,
                              10000000LL,
                              100000000LL,
                              1000000000LL,
                              10000000000LL,
                              100000000000LL,
                              1000000000000LL,
                              10000000000000LL,
                              100000000000000LL,
                              1000000000000000LL,
                              10000000000000000LL,
                              100000000000000000LL,
                              1000000000000000000LL};

// The largest k in 1..18 with v >= 10^k; 0 when v < 10 (also NaN).
int log10_floor(double v) {
  for (int k = 18; k >= 1; --k)
    if (v >= double(pow10_64[k])) return k;
  return 0;
}

int64_t log10_floor_pow10(double v) {
  const int k = log10_floor(v);
  return k == 0 ? 0 : pow10_64[k];
}
}  // namespace base10_optimised

namespace {
// NaN, infinities and anything outside [-2^63, 2^63) map to the int64 minimum instead of reaching
// a conversion the language leaves undefined; values in range truncate toward zero.
int64_t trunc_to_i64(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
    return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}
}  // namespace

// Splits input into a whole part and a decimal fraction num/denom with denom = 10^places, and
// returns places. The fraction is taken to 15 digits, rounded so whole and fraction together keep
// about 15 significant digits, and stripped of trailing zeros: 2.5 gives whole 2, num 5, denom 10,
// return 1.
int frac_double(double input, int64_t& whole, int64_t& num, int64_t& denom) {
  using namespace base10_optimised;
  whole = trunc_to_i64(input);
  const int64_t R = trunc_to_i64((input - double(whole)) * 1e15);
  const double abs_whole = std::fabs(double(whole));
  const int64_t P = log10_floor_pow10(abs_whole);
  // A whole of 16 or more digits leaves no room for a fraction, and an exact integer has none, so
  // both come out as whole.0. NaN and out-of-range input end here too, because their whole is the
  // int64 minimum.
  if (P >= pow10_64[15] || R == 0) {
    num = 0;
    denom = 10;
    return 1;
  }
  // Rounding unit in steps of 1e-15: 10 when |whole| < 10, so 14 places survive, and 1000 for
  // whole 123, so 12 survive. Each further digit of the whole costs one fractional digit.
  const int64_t U = P == 0 ? 10 : 10 * P;
  // Integer division truncates toward zero, so Q and the remainder S carry R's sign; S at or above
  // half a unit rounds up, and S below minus half a unit rounds down.
  const int64_t Q = (R / U) * U;
  const int64_t S = R - Q;
  int64_t N = Q;
  if (S >= U / 2)
    N = Q + U;
  else if (S < -(U / 2))
    N = Q - U;
  if (N == 0) {
    num = 0;
    denom = pow10_64[15];
    return 15;
  }
  // Stripping t trailing zeros leaves places = 15 - t, which the digit-count difference below
  // yields: 0.05 gives N = 5e13, num 5, places 0 - 13 + 15 = 2, denom 100.
  int64_t n = N;
  while (n % 10 == 0) n /= 10;
  num = n;
  const int places = log10_floor(std::fabs(double(num))) - log10_floor(std::fabs(double(N))) + 15;
  // Zero places means the fraction rounded up to a full unit (N = ±1e15), so the carry moves into
  // whole: R of 999999999999999 on whole 3 gives 4.0.
  if (places == 0) {
    whole += num > 0 ? 1 : -1;
    num = 0;
    denom = 10;
    return 1;
  }
  denom = pow10_64[places];
  return places;
}

// Returns -1, leaving the outputs untouched, when whole does not fit int32. Otherwise more than
// nine places are cut to nine by dividing num and denom alike, which truncates: num 123456789012
// over 10^12 becomes 123456789 over 10^9.
int frac_double(double input, int32_t& whole, int32_t& num, int32_t& denom) {
  int64_t w, n, d;
  int places = frac_double(input, w, n, d);
  if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max()) return -1;
  if (places > 9) {
    const int32_t div = base10_optimised::pow10[places - 9];
    n /= div;
    d /= div;
    places = 9;
  }
  whole = int32_t(w);
  num = int32_t(n);
  denom = int32_t(d);
  return places;
}

std::string frac_double_to_string(double input) {
  int64_t whole, num, denom;
  const int places = frac_double(input, whole, num, denom);
  char buf[64];
  // Non-negative parts print directly; the int64-minimum whole from NaN or out-of-range input also
  // takes this branch.
  if ((whole >= 0 && num >= 0) || whole == std::numeric_limits<int64_t>::min()) {
    std::snprintf(buf, sizeof buf, "%ld.%0*ld", long(whole), places, long(num));
  } else {
    // whole and num share input's sign, but whole can be 0 (for -0.5), which %ld would print
    // unsigned while %0*ld would put the minus inside the fraction. The sign is written once and
    // both magnitudes printed unsigned, so -0.5 prints as -0.5.
    const uint64_t aw = whole < 0 ? uint64_t(0) - uint64_t(whole) : uint64_t(whole);
    const uint64_t an = num < 0 ? uint64_t(0) - uint64_t(num) : uint64_t(num);
    std::snprintf(buf, sizeof buf, "-%lu.%0*lu", static_cast<unsigned long>(aw), places,
                  static_cast<unsigned long>(an));
  }
  return std::string(buf);
}

// ---------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const MD_Variant& v) {
  switch (v.type) {
    case CHAR:
      return os << v.data.cdata;
    case INT:
      return os << v.data.idata;
    case SHORT:
      return os << v.data.sdata;
    case INT64:
      return os << v.data.i64data;
    case UINT:
      return os << uint32_t(v.data.idata);
    case UINT64:
    case EPOCH_NSEC:
      return os << uint64_t(v.data.i64data);
    case FLOAT:
      // FLOAT uses the stream's own format, while DOUBLE goes through frac_double_to_string and
      // prints fixed decimals with at most 15 fractional digits.
      return os << double(v.data.fdata);
    case DOUBLE:
      return os << frac_double_to_string(v.data.ddata);
    case STRING: {
      const std::string& s = *v.data.strdata;
      // Output stops at the first NUL, so a string with an embedded NUL prints only its leading
      // part.
      return os.write(s.data(), std::streamsize(strnlen(s.data(), s.size())));
    }
    case BUFFER: {
      const BufferHolder& b = *v.data.rawdata;
      if (b.size == 0 || b.data == nullptr) return os << "<BUFFER>";
      // Within the block: a block is not a C string and need not hold a NUL.
      const char* p = static_cast<const char*>(b.data);
      return os.write(p, std::streamsize(strnlen(p, b.size)));
    }
    case DATETIME:
      return os << *v.data.dtdata;
    case MAP:
      return os << "<MAP>";
    default:
      return os << "<VARIANT>";
  }
}

void MD_MsgPrinter::print(std::ostream& os) const {
  for (MD_Message::const_iterator it = m_msg.begin(), end = m_msg.end(); it != end; ++it) {
    if (m_style == PRICE)
      printFieldPrice(it->first, it->second, os);
    else
      printFieldNormal(it->first, it->second, os);
  }
}

void MD_MsgPrinter::print_field_label(FIELDS::FieldID fid, std::ostream& os) const {
  const FIELDS::field_rec* rec =
      m_resolve_fids_to_field_names ? m_msg.fieldMap().lookup(fid) : nullptr;
  if (rec != nullptr)
    os << rec->name;
  else
    os << fid;
}

void MD_MsgPrinter::printFieldNormal(FIELDS::FieldID fid, const MD_Variant& field_value,
                                     std::ostream& os) const {
  // setw pads only the next output, the label, to 22 columns; std::left stays set on the stream
  // after this call.
  os << std::setw(22) << std::left;
  print_field_label(fid, os);
  os << " = " << field_value << std::endl;
}

namespace {
bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

void MD_MsgPrinter::printFieldPrice(FIELDS::FieldID fid, const MD_Variant& field_value,
                                    std::ostream& os) const {
  const MD_FieldMap& fmap = m_msg.fieldMap();
  const std::string& name = fmap.idToName(fid);
  // Numerator and denominator fields print nothing themselves; the matching _WHOLE field folds
  // them in, whichever comes first in the message.
  if (ends_with(name, "_NUM") || ends_with(name, "_DENOM")) return;
  if (ends_with(name, "_WHOLE")) {
    const std::string base = name.substr(0, name.size() - 6);
    const int whole = field_value.data.idata;
    int num = 0, denom = 100;
    // If either companion lookup throws a std::exception, the _WHOLE field prints as an ordinary
    // field.
    try {
      m_msg.getInt(fmap.nameToId(base + "_NUM"), num);
      m_msg.getInt(fmap.nameToId(base + "_DENOM"), denom);
    } catch (const std::exception&) {
      os << std::setw(22) << std::left << name << " = " << field_value << std::endl;
      return;
    }
    // BID_WHOLE 101 with BID_NUM 25 and BID_DENOM 100 prints BID = 101.25; a denominator of zero
    // or below prints 0.
    const double price = denom <= 0 ? 0.0 : double(num) / double(denom) + double(whole);
    os << std::setw(22) << std::left << base << " = " << price << std::endl;
    return;
  }
  os << std::setw(22) << std::left << name << " = " << field_value << std::endl;
}

std::ostream& operator<<(std::ostream& os, const MD_MsgPrinter& printer) {
  printer.print(os);
  return os;
}

}  // namespace MD
