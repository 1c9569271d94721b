#include "private/Message.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_FieldMap.h>
#include <vorn/Logger.h>
#include <vorn/utils/string_utils.h>

#include "DataPathTexts.h"
#include "DataPathUtils.h"

namespace Quorvel {
namespace Datafeed {

namespace {
const unsigned kUnbuildableLogLimit = 100;
}  // namespace

bool Message::assign_data(const zmq::message_t& d, const MD::MD_Message::Allocator& allocator) {
  std::unique_ptr<MD::MD_Message> decoded;
  try {
    decoded = MD::MD_Message::createFromBytes(static_cast<const uint8_t*>(d.data()),
                                              static_cast<uint32_t>(d.size()), allocator);
  } catch (const std::exception& e) {
    // The first message of the process loads the field dictionary, which
    // throws for a file on the path that cannot be read. Escaping here, that
    // would end the producer's thread and with it the process; the failed
    // load is decided by then, so the frames after this one decode.
    data.reset();
    VORN_LOG_LIMITED(
        vorn::VORN_LOG_ERROR, kUnbuildableLogLimit,
        DataPathText::UNDECODABLE_1 << topic << DataPathText::UNBUILDABLE_2 << e.what());
    return false;
  }
  data.swap(decoded);  // the old message goes back to its pools here
  return true;
}

// A field the dictionary lacks cannot be written: trying would only add a
// report on standard error for every message (the application is told once
// that the dictionary is missing).
bool Message::populate_topic_fields(uint8_t msg_version) {
  if (msg_version != 1 || !data) return false;
  int product_code = 0;
  std::string security_type, vendor_symbol, iso_code;
  if (!split_message_topic_pv1(topic, product_code, security_type, vendor_symbol, iso_code))
    return false;
  const MD::MD_FieldMap& dictionary = MD::MD_FieldMap::instance();
  if (dictionary.lookup(MD::FIELDS::QRV_PRODUCT_CODE))
    data->updateInt(MD::FIELDS::QRV_PRODUCT_CODE, product_code);
  if (dictionary.lookup(MD::FIELDS::SECURITY_TYPE))
    data->updateString(MD::FIELDS::SECURITY_TYPE, security_type);
  if (dictionary.lookup(MD::FIELDS::VENDOR_SYMBOL))
    data->updateString(MD::FIELDS::VENDOR_SYMBOL, vendor_symbol);
  if (dictionary.lookup(MD::FIELDS::ISO_CODE)) data->updateString(MD::FIELDS::ISO_CODE, iso_code);
  return true;
}

void Message::stamp_genesis(int64_t time_stamp) {
  if (data && MD::MD_FieldMap::instance().lookup(MD::FIELDS::MSG_GENESIS))
    data->updateInt64(MD::FIELDS::MSG_GENESIS, time_stamp);
}

bool split_message_topic_pv1(const std::string& topic, int& product_code,
                             std::string& security_type, std::string& vendor_symbol,
                             std::string& iso_code) {
  const char* const begin = topic.c_str();
  const char* const end = begin + std::strlen(begin);  // stops at the first NUL
  const char* bar1 = std::find(begin, end, '|');
  if (bar1 == end) return false;

  const char* p = begin;
  while (p < bar1 && std::isspace(static_cast<unsigned char>(*p))) ++p;
  int64_t code = 0;
  if (p < bar1) {
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    } else if (*p == '+') {
      ++p;
    }
    const uint32_t magnitude = vorn::fast_atoui32(p, static_cast<size_t>(bar1 - p));
    code = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }
  product_code = static_cast<int>(static_cast<int32_t>(code));

  const char* bar2 = std::find(bar1 + 1, end, '|');
  if (bar2 == end) return false;
  security_type.assign(bar1 + 1, bar2);
  const char* bar3 = std::find(bar2 + 1, end, '|');
  if (bar3 == end) return false;
  iso_code.assign(bar2 + 1, bar3);
  const char* bar4 = std::find(bar3 + 1, end, '|');
  vendor_symbol.assign(bar3 + 1, bar4);
  return true;
}

std::string bytes_to_hex(unsigned char* data, unsigned long size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned long i = 0; i < size; ++i) {
    const unsigned char b = data[i];
    if (b >= 16) text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xf]);
  }
  return text;
}

}  // namespace Datafeed
}  // namespace Quorvel
