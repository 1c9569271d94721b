// Helpers of the market-data path that applications may call themselves:
// splitting a topic of topic protocol version 1 into its four parts, and the
// compact hexadecimal text the library uses for one-time topics in its logs.
#pragma once

#include <string>

#include <vorn/Export.h>

namespace Quorvel {
namespace Datafeed {

// Splits "<product code>|<security type>|<ISO code>|<vendor symbol>[|...]",
// looking only at the characters before the first NUL. True when all four
// parts were found; on false the parts found before the failure have been
// written. Note the order of the outputs: vendor symbol before ISO code.
QRVQD_API bool split_message_topic_pv1(const std::string& topic, int& product_code,
                                       std::string& security_type, std::string& vendor_symbol,
                                       std::string& iso_code);

// Each byte as its value in lower-case hexadecimal digits, without leading
// zeros and without separator (0x0A 0xFF gives "aff"). Not reversible; meant
// for log text.
QRVQD_API std::string bytes_to_hex(unsigned char* data, unsigned long size);

}  // namespace Datafeed
}  // namespace Quorvel
