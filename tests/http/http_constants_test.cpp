/*
 * Tests the stream printers of the HTTP enumerations and the name tables used on the wire,
 * including what the printers give for values outside an enumeration.
 */
#include <vorn/detail/http_constants.h>

#include <gtest/gtest.h>

#include <sstream>

namespace vorn {
namespace {

// Renders a value through its operator<< into a string.
template <typename T>
std::string printed(T v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(HttpConstants, MethodPrinterNamesEveryMethodAndRefusesOthers) {
  EXPECT_EQ(printed(HTTPMETHOD_GET), "GET");
  EXPECT_EQ(printed(HTTPMETHOD_TRACE), "TRACE");
  EXPECT_EQ(printed(HTTPMETHOD_OPTIONS), "OPTIONS");
  EXPECT_EQ(printed(HTTPMETHOD_UNDEFINED), "NO METHOD");
  // Values outside the enumeration, above or below it, print the same text as
  // HTTPMETHOD_UNDEFINED.
  EXPECT_EQ(printed(static_cast<HttpMethod>(9)), "NO METHOD");
  EXPECT_EQ(printed(static_cast<HttpMethod>(-1)), "NO METHOD");
}

TEST(HttpConstants, PrintersOfStatesUseTheirFixedTexts) {
  EXPECT_EQ(printed(HTTPVERSION_10), "HTTP/1.0");
  EXPECT_EQ(printed(HTTPVERSION_UNDEFINED), "NO VERSION");
  EXPECT_EQ(printed(HTTPCONTENTSTATUS_UNDEFINED), "unknown");
  EXPECT_EQ(printed(HTTPCONTENTSTATUS_ERROR), "error");
  EXPECT_EQ(printed(HTTPTRANSFERENCODING_UNDEFINED), "unknown");
  EXPECT_EQ(printed(HTTPTRANSFERENCODING_CHUNK), "chunk");
  EXPECT_EQ(printed(HTTPCONNECTIONTYPE_CLOSE), "close");
  EXPECT_EQ(printed(HTTPCONNECTIONTYPE_UNDEFINED), "unknown");
}

TEST(HttpConstants, WireTablesMatchTheEnumerations) {
  // On the wire the undefined version maps to HTTP/1.1, unlike its printed text.
  EXPECT_STREQ(g_http_version_names[HTTPVERSION_UNDEFINED], "HTTP/1.1");
  EXPECT_STREQ(g_http_version_names[HTTPVERSION_10], "HTTP/1.0");
  // Each method name's stored length must equal its string length, for every index from 0 to
  // HTTPMETHOD_TRACE.
  for (int m = 0; m <= HTTPMETHOD_TRACE; ++m)
    EXPECT_EQ(std::string(g_http_method_names[m]).size(), g_http_method_name_lengths[m]);
  EXPECT_EQ(static_cast<int>(HTTPAUTHTYPE_QUORVEL_TICKET), 32);
  EXPECT_EQ(static_cast<int>(HTTPSTATUS_BAD_STATUS), 599);
}

}  // namespace
}  // namespace vorn
