/*
 * Tests a principal that derives a user identity from request headers, from explicit credentials,
 * or from an external token program. It works on one header object passed at construction:
 * ticket_from_header() reads that object, and set_system_ticket() runs the program named by
 * LLD_TOKEN_BINARY and merges its output headers into it. The SystemTicket fixture writes a single
 * script whose behaviour TOKEN_MODE selects.
 */
#include <vorn/HttpHeader2.h>
#include <vorn/HttpPrincipal.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace vorn {
namespace {

// Renders the principal through its stream operator so its whole state compares as one line.
std::string printed(const HttpPrincipal& p) {
  std::ostringstream os;
  os << p;
  return os.str();
}

TEST(HttpPrincipal, NewPrincipalHasNoIdentity) {
  HttpHeader2 h;
  HttpPrincipal p(h);
  EXPECT_EQ(p.user(), "");
  EXPECT_EQ(p.auth_type(), HTTPAUTHTYPE_UNDEFINED);
  EXPECT_EQ(p.user_type(), HttpPrincipal::HTTPUSERTYPE_UNKNOWN);
  EXPECT_FALSE(p.morphed());
  EXPECT_EQ(printed(p), "user: real_user: morphed:0 user_type:unknown auth_type:0 client: serial:");
}

TEST(HttpPrincipal, TicketHeadersGiveUserAndRealUser) {
  HttpHeader2 h;
  h.set_helper("X-Tiko-Username", "u");
  h.set_helper("X-Tiko-Serial", "7");
  h.set_helper("X-Tiko-Original-Username", "v");
  h.set_helper("X-Tiko-Original-Serial", "8");
  h.set_helper("X-Tiko-UserState", "MORPHED");
  h.set_helper("X-Tiko-UserType", "client");  // lower case is not a known type
  HttpPrincipal p(h);
  p.ticket_from_header();
  // Username and serial join with a dash, "u" and "7" giving "u-7", and the Original-* pair forms
  // real_user the same way.
  EXPECT_EQ(p.user(), "u-7");
  EXPECT_EQ(p.real_user(), "v-8");
  EXPECT_TRUE(p.morphed());
  EXPECT_EQ(p.user_type(), HttpPrincipal::HTTPUSERTYPE_UNKNOWN);
  EXPECT_EQ(p.auth_type(), HTTPAUTHTYPE_QUORVEL_TICKET);

  // Switching to basic auth clears the ticket fields: client, real_user and the morphed flag.
  p.basic_auth("b");
  EXPECT_EQ(p.user(), "b");
  EXPECT_EQ(p.client(), "");
  EXPECT_EQ(p.real_user(), "");
  EXPECT_FALSE(p.morphed());
  EXPECT_EQ(p.auth_type(), HTTPAUTHTYPE_BASIC);
}

TEST(HttpPrincipal, SystemTicketWithoutUserNameUsesTheSystemName) {
  HttpHeader2 h;
  // Lower-case header names still match, so lookup ignores the case of names, while the user type
  // value is case-sensitive.
  h.set_helper("x-tiko-usertype", "SYSTEM");
  h.set_helper("x-tiko-system", "s");
  HttpPrincipal p(h);
  p.ticket_from_header();
  EXPECT_EQ(p.user(), "s");
  EXPECT_EQ(p.user_type(), HttpPrincipal::HTTPUSERTYPE_SYSTEM);

  HttpHeader2 h2;
  HttpPrincipal q(h2);
  // With an empty serial the user stays "c" with no dash, while "r" and "9" become "r-9".
  q.quorvel_auth("c", "", "r", "9", "", "EMPLOYEE");
  EXPECT_EQ(q.user(), "c");
  EXPECT_EQ(q.real_user(), "r-9");
  EXPECT_EQ(q.user_type(), HttpPrincipal::HTTPUSERTYPE_EMPLOYEE);
  HttpPrincipal copy(q);
  EXPECT_EQ(copy.user(), "c");
  HttpPrincipal other(h);
  // Assigning a principal built over an empty header replaces the earlier identity.
  other = HttpPrincipal(h2);
  EXPECT_EQ(other.user(), "");
}

// The token program is fixed for the process on first use, so one script
// serves every case and picks its behaviour from TOKEN_MODE; its directory
// goes when the process ends.
class SystemTicket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const qrvqd_test::TempDir dir("http_ticket");
    ASSERT_FALSE(dir.path().empty());
    s_script = (dir.path() / "token.sh").string();
    std::ofstream f(s_script);
    f << "#!/bin/sh\n"
         "case \"$TOKEN_MODE\" in\n"
         "  ok) printf 'X-Tiko-UserType: SYSTEM\\r\\nX-Tiko-System: svc\\r\\nX-TikoSig-DSA1024: "
         "sig\\r\\n\\r\\n' ;;\n"
         "  args) printf 'X-Args: [%s]|[%s]|%s\\r\\n' \"$1\" \"$2\" \"$#\" ;;\n"
         "  lf) printf 'X-Tiko-UserType: SYSTEM\\n' ;;\n"
         "  dup) printf 'Existing: 1\\r\\n' ;;\n"
         "  exit3) printf 'X-Tiko-UserType: SYSTEM\\r\\n\\r\\n'; exit 3 ;;\n"
         "  hang) exec sleep 30 ;;\n"
         "esac\n";
    f.close();
    ::chmod(s_script.c_str(), 0755);
    ::setenv("LLD_TOKEN_BINARY", s_script.c_str(), 1);
  }
  static std::string s_script;
};
std::string SystemTicket::s_script;

TEST_F(SystemTicket, OutputHeadersBecomeTheIdentity) {
  ::setenv("TOKEN_MODE", "ok", 1);
  HttpHeader2 h;
  HttpPrincipal p(h);
  EXPECT_EQ(p.set_system_ticket(), 0);
  EXPECT_EQ(p.user(), "svc");
  EXPECT_EQ(p.user_type(), HttpPrincipal::HTTPUSERTYPE_SYSTEM);
  // The program's output headers land in the principal's header object, so the signature is
  // readable from h.
  EXPECT_EQ(h.get<std::string>("x-tikosig-dsa1024"), "sig");
}

TEST_F(SystemTicket, ProgramGetsTheFixedArgumentsWithoutAShell) {
  ::setenv("TOKEN_MODE", "args", 1);
  HttpHeader2 h;
  HttpPrincipal p(h);
  EXPECT_EQ(p.set_system_ticket(), 0);
  // The script echoes its arguments: an empty first one, "system" second, and a count of 2.
  EXPECT_EQ(h.get<std::string>("X-Args"), "[]|[system]|2");
}

TEST_F(SystemTicket, FailuresLeaveThePrincipalUnchanged) {
  struct Case {
    const char* mode;
    int result;
  } cases[] = {{"lf", -1}, {"dup", -1}, {"exit3", 3}};
  for (const auto& c : cases) {
    ::setenv("TOKEN_MODE", c.mode, 1);
    HttpHeader2 h;
    h.set_helper("Existing", "0");
    HttpPrincipal p(h);
    EXPECT_EQ(p.set_system_ticket(), c.result) << c.mode;
    EXPECT_EQ(p.auth_type(), HTTPAUTHTYPE_UNDEFINED) << c.mode;
  }
}

TEST_F(SystemTicket, HangingProgramIsKilledAfterTheTimeLimit) {
  ::setenv("TOKEN_MODE", "hang", 1);
  const unsigned old = HttpPrincipal::ticket_timeout_ms();
  // The timeout is process-wide, so it is put back afterwards; 200 ms cuts the 30-second sleep
  // short and the call returns 110.
  HttpPrincipal::set_ticket_timeout_ms(200);
  HttpHeader2 h;
  HttpPrincipal p(h);
  EXPECT_EQ(p.set_system_ticket(), 110);
  HttpPrincipal::set_ticket_timeout_ms(old);
  EXPECT_EQ(p.auth_type(), HTTPAUTHTYPE_UNDEFINED);
}

}  // namespace
}  // namespace vorn
