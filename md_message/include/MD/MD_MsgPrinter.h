// Text form of messages and values: MD_MsgPrinter writes a message one line
// per field (label, " = ", value), in one of two styles:
// - NORMAL prints every field as it is, labelled by its dictionary name or
//   by its id.
// - PRICE is for reading prices sent as X_WHOLE, X_NUM and X_DENOM: a field
//   named X_WHOLE prints as one line "X = whole + num / denom" when the
//   dictionary names X_NUM and X_DENOM (num 0 and denom 100 when the message
//   lacks them, 0 for a denom <= 0; written as the stream writes a double,
//   six significant digits unless its precision is set), and every field
//   whose name ends in "_NUM" or "_DENOM" is left out, whether or not it is
//   part of a price: QRV_SEQ_NUM, the sequence number, is not printed.
//   Labels are dictionary names; an id the dictionary lacks throws.
//   Use NORMAL to see every field.
// frac_double and frac_double_to_string render doubles as plain decimals
// with at most 15 significant digits. Used by the stream operators of
// MD_Message and by applications.
#pragma once

#include <MD/MD_Message.h>
#include <MD/MD_Variant.h>
#include <vorn/Export.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace MD {

class QRVQD_API MD_MsgPrinter {
 public:
  enum print_style_t : unsigned { NORMAL = 0, PRICE = 1 };

  MD_MsgPrinter(const MD_Message& msg, print_style_t style, bool resolve_fids_to_field_names)
      : m_msg(msg), m_style(style), m_resolve_fids_to_field_names(resolve_fids_to_field_names) {}

  // PRICE style throws std::domain_error for a field id the dictionary lacks.
  void print(std::ostream& os) const;

 private:
  void printFieldNormal(FIELDS::FieldID fid, const MD_Variant& field_value, std::ostream& os) const;
  void printFieldPrice(FIELDS::FieldID fid, const MD_Variant& field_value, std::ostream& os) const;
  void print_field_label(FIELDS::FieldID fid, std::ostream& os) const;

  const MD_Message& m_msg;
  print_style_t m_style;
  bool m_resolve_fids_to_field_names;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const MD_MsgPrinter& printer);

// Splits `input` into whole + num / denom, denom a power of ten; returns the
// number of decimal places (1..15). The 32-bit form returns -1 when the
// whole part does not fit and keeps at most 9 places.
QRVQD_API int frac_double(double input, int64_t& whole, int64_t& num, int64_t& denom);
QRVQD_API int frac_double(double input, int32_t& whole, int32_t& num, int32_t& denom);
QRVQD_API std::string frac_double_to_string(double input);

}  // namespace MD
