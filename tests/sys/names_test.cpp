/*
 * Checks the name and address conversions: port and host texts, "host:port" parsing, printing
 * addresses, mapping resolver codes, the host name, and the peer description of a socket. Each
 * test walks a case table with the expected code and outputs. Outputs are preset to sentinel
 * values, so a failing call can be seen to leave them alone, and the _w_default forms are checked
 * to return their default exactly when parsing fails.
 */
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>

#include <netdb.h>
#include <sstream>
#include <unistd.h>

#include "log_capture.h"
#include "sys/sys_names.h"

using namespace vorn;

TEST(SysNames, PortTextsAreNumbersOrServiceNames) {
  struct Case {
    const char* text;
    int rc;  // 0, or -2 for "some non-zero code"
    unsigned short port;
  } cases[] = {
      {"8080", 0, 8080},
      {"80abc", 0, 80},
      {"0", 0, 0},
      {"65535", 0, 65535},
      {"70000", SYS_ERROR_EINVAL, 0},
      {"65536", SYS_ERROR_EINVAL, 0},
      {"99999999999999999999", SYS_ERROR_EINVAL, 0},
      {"ssh", 0, 22},   // listed for tcp only
      {"tftp", 0, 69},  // listed for udp only: tcp is tried first
      {"domain/udp", 0, 53},
      {"biff/udp", 0, 512},
      {"biff/tcp", -2, 0},
      {"no-such-service-here", -2, 0},
      {"", -2, 0},
  };
  for (const Case& c : cases) {
    unsigned short port = 4321;
    // "80abc" yields 80, so only the leading digits are read, while values above 65535 are refused
    // with EINVAL.
    int rc = sys_name_to_port(c.text, &port);
    if (c.rc == -2) {
      EXPECT_NE(0, rc) << c.text;
      EXPECT_EQ(4321, port) << c.text;
      // For failing texts only a non-zero code is required, with port still 4321 and the default
      // 77 returned.
      EXPECT_EQ(77, sys_name_to_port_w_default(c.text, 77)) << c.text;
    } else {
      EXPECT_EQ(c.rc, rc) << c.text;
      EXPECT_EQ(c.rc ? 4321 : c.port, port) << c.text;
      EXPECT_EQ(c.rc ? 77 : c.port, sys_name_to_port_w_default(c.text, 77)) << c.text;
    }
  }
}

TEST(SysNames, AddressTextsAreDottedQuadsOrLocalNames) {
  struct Case {
    const char* text;
    unsigned ip;
  } cases[] = {
      {"10.1.2.3", 0x0A010203u},        {"127.0.0.1", SYS_LOCALHOST}, {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu}, {"localhost", SYS_LOCALHOST},
  };
  for (const Case& c : cases) {
    unsigned ip = 1;
    // Every case succeeds, so the default 9 is never returned.
    EXPECT_EQ(0, sys_name_to_ip(c.text, &ip)) << c.text;
    EXPECT_EQ(c.ip, ip) << c.text;
    EXPECT_EQ(c.ip, sys_name_to_ip_w_default(c.text, 9)) << c.text;
  }
}

TEST(SysNames, HostAndPortParsing) {
  struct Case {
    const char* text;
    unsigned short def_port;
    int rc;
    unsigned ip;
    unsigned short port;
  } cases[] = {
      {"10.1.2.3:99", 0, 0, 0x0A010203u, 99},
      {"10.1.2.3:99", 5, 0, 0x0A010203u, 99},
      {"10.1.2.3", 0, -1, 1, 2},
      {"10.1.2.3", 7000, 0, 0x0A010203u, 7000},
      {"localhost:ssh", 0, 0, SYS_LOCALHOST, 22},
      // The address is still written when the port is refused.
      {"10.1.2.3:70000", 0, SYS_ERROR_EINVAL, 0x0A010203u, 2},
      {"10.1.2.3:", 0, -2, 0x0A010203u, 2},
  };
  for (const Case& c : cases) {
    unsigned ip = 1;
    unsigned short port = 2;
    // Without a port in the text and a default of 0, the result is -1 and both outputs keep 1 and
    // 2. A non-zero default fills the port instead.
    int rc = sys_parse_ip_port(c.text, &ip, &port, c.def_port);
    if (c.rc == -2)
      EXPECT_NE(0, rc) << c.text;
    else
      EXPECT_EQ(c.rc, rc) << c.text;
    EXPECT_EQ(c.ip, ip) << c.text;
    EXPECT_EQ(c.port, port) << c.text;
  }
}

TEST(SysNames, AddressesPrintAsDottedQuads) {
  struct Case {
    unsigned ip;
    unsigned short port;
    const char* ip_text;
    const char* ip_port_text;
  } cases[] = {
      {SYS_LOCALHOST, 8080, "127.0.0.1", "127.0.0.1:8080"},
      {0, 0, "0.0.0.0", "0.0.0.0:0"},
      {0xFFFFFFFFu, 65535, "255.255.255.255", "255.255.255.255:65535"},
      {0x0A010203u, 5, "10.1.2.3", "10.1.2.3:5"},
  };
  for (const Case& c : cases) {
    char buf[SYS_MAX_IP_PORT_STRING];
    EXPECT_EQ(static_cast<int>(strlen(c.ip_text)), sys_ip_to_string(c.ip, buf));
    EXPECT_STREQ(c.ip_text, buf);
    EXPECT_EQ(static_cast<int>(strlen(c.ip_port_text)), sys_ip_port_to_string(c.ip, c.port, buf));
    EXPECT_STREQ(c.ip_port_text, buf);
    EXPECT_EQ(c.ip_text, sys_ip_to_string(c.ip));
    EXPECT_EQ(c.ip_port_text, sys_ip_port_to_string(c.ip, c.port));
    std::ostringstream os;
    os << ip_address(c.ip, c.port);
    // Streaming an ip_address prints the port only when it is non-zero.
    EXPECT_EQ(c.port ? c.ip_port_text : c.ip_text, os.str());
  }
}

TEST(SysNames, ResolverCodesMapToErrnoValues) {
  struct Case {
    int h_error, want;
  } cases[] = {{HOST_NOT_FOUND, 2}, {TRY_AGAIN, 11}, {NO_RECOVERY, 12},
               {NO_DATA, 61},       {0, -1},         {77, 77}};
  // Code 0 maps to -1, and unknown codes such as 77 pass through unchanged.
  for (const Case& c : cases)
    EXPECT_EQ(c.want, sys_detail::map_herror_to_errno(c.h_error)) << c.h_error;
}

TEST(SysNames, HostNameIsAlwaysTerminated) {
  char expected[512] = {};
  ASSERT_EQ(0, ::gethostname(expected, sizeof(expected)));
  EXPECT_EQ(expected, sys_gethostname());

  char big[512];
  EXPECT_EQ(0, sys_gethostname(big, sizeof(big)));
  EXPECT_STREQ(expected, big);

  // Too small for the name: the text is terminated inside the buffer.
  char tiny[3] = {'x', 'x', 'x'};
  // The 3-byte buffer starts filled with 'x' and must end with byte 2 set to 0, whatever the
  // result; a size of 0 is refused with EINVAL.
  sys_gethostname(tiny, sizeof(tiny));
  EXPECT_EQ(0, tiny[2]);
  EXPECT_EQ(SYS_ERROR_EINVAL, sys_gethostname(tiny, 0));
}

TEST(SysNames, PeerDescriptionOfConnectedAndUnconnectedSockets) {
  qrvqd_test::LogCapture log;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // An unconnected socket gives an empty description and leaves the failing getpeername code, 107,
  // in the log.
  EXPECT_EQ("", sys_get_peer_hostname_port(s));
  EXPECT_TRUE(log.contains("sys_getpeername() err = 107"));
  sys_close_socket(s);

  int a = -1, b = -1;
  ASSERT_EQ(0, sys_tcp_pipe_open(&a, &b, true));
  unsigned ip = 0;
  unsigned short port = 0;
  ASSERT_EQ(0, sys_getsockname(a, &ip, &port));
  std::string desc = sys_get_peer_hostname_port(b);
  std::string tail = ":" + std::to_string(port);
  ASSERT_GT(desc.size(), tail.size());
  // The description of b must end with ':' and the port of a's local name.
  EXPECT_EQ(tail, desc.substr(desc.size() - tail.size()));
  sys_close_socket(a);
  sys_close_socket(b);
}
