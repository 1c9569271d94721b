// RT request: key splitting, wire layout, lenient endings, refusals and dump.
#include <vorn/RT_Request.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "rt_log_capture.h"

using vorn::RT_Request;
using rttest::hex;
using rttest::LogCapture;

namespace {

// Serializes into a buffer sized by size() and checks that the byte count written equals that
// size, so size() is exact.
std::string wire(const RT_Request& r) {
  std::string out(r.size(), '\0');
  unsigned int n = 0;
  EXPECT_EQ(r.serialize(&out[0], &n), vorn::RT_NO_ERROR);
  EXPECT_EQ(n, r.size());
  return out;
}

// Builds the string from pointer and length, so embedded NULs and empty fields compare correctly.
std::string text(const char* p, int len) { return std::string(p, static_cast<size_t>(len)); }
std::string service(const RT_Request& r) {
  int n = 0;
  const char* p = r.get_service(&n);
  return text(p, n);
}
std::string key(const RT_Request& r) {
  int n = 0;
  const char* p = r.get_key(&n);
  return text(p, n);
}
std::string auth(const RT_Request& r) {
  int n = 0;
  const char* p = r.get_auth(&n);
  return text(p, n);
}
std::string options(const RT_Request& r) {
  int n = 0;
  const char* p = r.get_options(&n);
  return text(p, n);
}

}  // namespace

TEST(RtRequest, DefaultRequestIsFourteenBytes) {
  // The default request, with all texts empty, serializes to 14 bytes.
  EXPECT_EQ(hex(wire(RT_Request())), "FF FF FF FF 01 00 00 00 00 00 00 00 00 00");
}

TEST(RtRequest, KeySplitting) {
  RT_Request r;
  // The text before "::" becomes the service and the rest becomes the key.
  r.set_key("SVC::IBM");
  EXPECT_EQ(service(r), "SVC");
  EXPECT_EQ(key(r), "IBM");
  // A key without "::" leaves the service from the previous call in place.
  r.set_key("IBM2");
  EXPECT_EQ(service(r), "SVC");
  r.set_key("::Y");
  EXPECT_EQ(service(r), "");
  EXPECT_EQ(key(r), "Y");
  // A single colon is not a separator.
  r.set_key("X:Y");
  EXPECT_EQ(key(r), "X:Y");
  // A service prefix inside the key overrides the separate service argument "X".
  RT_Request six("X", "Y::Z", true, RT_Request::SYMBOL_TYPE_ISIN, nullptr, nullptr);
  EXPECT_EQ(service(six), "Y");
  EXPECT_EQ(key(six), "Z");
  EXPECT_TRUE(six.is_snapshot());
  EXPECT_EQ(six.get_symbol_type(), RT_Request::SYMBOL_TYPE_ISIN);
}

TEST(RtRequest, RoundTripWithEmbeddedNul) {
  RT_Request r(RT_Request::REQUEST_TYPE_LOGIN, "svc", "key", "opt", "");
  // Auth carries an embedded NUL, set with an explicit length.
  r.set_auth(std::string("t\0k", 3).data(), 3);
  r.rep->tag = 0x01020304;
  const std::string w = wire(r);
  // The tag is written first, most significant byte first.
  EXPECT_EQ(hex(w.substr(0, 8)), "01 02 03 04 04 00 00 03");
  int err = 1;
  RT_Request back(w.data(), static_cast<int>(w.size()), &err);
  EXPECT_EQ(err, vorn::RT_NO_ERROR);
  EXPECT_EQ(back.get_tag(), 0x01020304);
  EXPECT_EQ(back.get_type(), RT_Request::REQUEST_TYPE_LOGIN);
  EXPECT_EQ(auth(back), std::string("t\0k", 3));
  // Reserializing the parsed copy gives back the same bytes.
  EXPECT_EQ(wire(back), w);
}

TEST(RtRequest, ARequestMayEndAfterTheKey) {
  RT_Request src("S", "K", false, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr, nullptr);
  // 4+1+1+3+3 = 12 bytes, ending just after the one-letter key; two zero bytes bring it up to 14.
  std::string w = wire(src).substr(0, 4 + 1 + 1 + 3 + 3);
  w.append(2, '\0');  // pad to the 14-byte minimum with an empty options field
  RT_Request fresh;
  EXPECT_EQ(fresh.deserialize(w.data(), static_cast<unsigned>(w.size())), vorn::RT_NO_ERROR);
  EXPECT_EQ(key(fresh), "K");
  RT_Request used;
  used.set_auth("old-token");
  // Parts missing from the wire leave the target's earlier values: auth keeps old-token here, and
  // options keeps old below.
  EXPECT_EQ(used.deserialize(w.data(), static_cast<unsigned>(w.size())), vorn::RT_NO_ERROR);
  EXPECT_EQ(auth(used), "old-token");

  // Ends right after the key with longer texts (no padding needed).
  RT_Request src2("SVC1", "KEY1", false, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr, nullptr);
  const std::string w2 = wire(src2).substr(0, 6 + 6 + 6);
  RT_Request r2;
  r2.set_options("old");
  EXPECT_EQ(r2.deserialize(w2.data(), static_cast<unsigned>(w2.size())), vorn::RT_NO_ERROR);
  EXPECT_EQ(options(r2), "old");
  LogCapture logs;
  const std::string w3 = w2 + 'x';
  // One byte past a field boundary is a protocol error, logged once.
  EXPECT_EQ(r2.deserialize(w3.data(), static_cast<unsigned>(w3.size())), vorn::RT_E_PROTOCOL);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "RT_Request. Protocol error!!"), 1);
}

TEST(RtRequest, MalformedRequestsAreRefused) {
  LogCapture logs;
  const std::string w =
      wire(RT_Request("S", "K", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "o", "a"));
  RT_Request r;
  // 13 bytes is too short and is refused with a log.
  EXPECT_EQ(r.deserialize(w.data(), 13), vorn::RT_E_PROTOCOL);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "Parse overflow req must be >= 13 bytes"), 1);
  // The boundary sums are 12 and 15; 12 lies below the loop's start of 14, so 15 is the only cut
  // in the loop expected to succeed.
  for (size_t cut = 14; cut < w.size(); ++cut) {
    RT_Request t;
    const vorn::rt_errno e = t.deserialize(w.data(), static_cast<unsigned>(cut));
    // Only cuts at a field boundary are accepted.
    const bool boundary = cut == 4 + 2 + 3 + 3 || cut == 4 + 2 + 3 + 3 + 3;
    EXPECT_EQ(e, boundary ? vorn::RT_NO_ERROR : vorn::RT_E_PROTOCOL) << cut;
  }
  const std::string extra = w + "zz";
  // Two bytes beyond a complete request are refused too.
  EXPECT_EQ(r.deserialize(extra.data(), static_cast<unsigned>(extra.size())), vorn::RT_E_PROTOCOL);
}

TEST(RtRequest, UnknownTypeIsKept) {
  std::string w = wire(RT_Request());
  // Byte 4 holds the type; the unknown value 9 is stored as is, is not a snapshot and prints as
  // UNKNOWN.
  w[4] = 9;
  RT_Request r;
  ASSERT_EQ(r.deserialize(w.data(), static_cast<unsigned>(w.size())), vorn::RT_NO_ERROR);
  EXPECT_EQ(static_cast<int>(r.get_type()), 9);
  EXPECT_FALSE(r.is_snapshot());
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), "UNKNOWN(,,{OPAQUE sz=0},)");
}

TEST(RtRequestDump, Forms) {
  RT_Request watch("S", "K", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "opt", "secret");
  RT_Request snap("S", "K", true, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr, nullptr);
  RT_Request cancel(RT_Request::REQUEST_TYPE_CANCEL, "", "", "", "");
  RT_Request login(RT_Request::REQUEST_TYPE_LOGIN, "svc", "user", "o", "secret-token");
  RT_Request logout(RT_Request::REQUEST_TYPE_LOGOUT, "svc", "user", "o", "secret-token");
  const std::pair<RT_Request*, const char*> cases[] = {
      {&watch, "REQ(T:5 K:K S:S snap:0 o:opt a:{OPAQUE sz=6})"},
      {&snap, "REQ(T:5 K:K S:S snap:1)"},
      {&cancel, "CXL(5)"},
      {&login, "LOGIN(svc,user,AUTH:{OPAQUE sz=12},o)"},
      {&logout, "LOGOUT(svc,user,{OPAQUE sz=12},o)"},
  };
  for (const auto& c : cases) {
    // The tag is fixed at 5 so that the printed forms are predictable.
    c.first->rep->tag = 5;
    std::ostringstream os;
    os << *c.first;
    EXPECT_EQ(os.str(), c.second);
    // No form prints the auth text; only its size appears.
    EXPECT_EQ(os.str().find("secret"), std::string::npos);
  }
}

// A text past the 16-bit length field must not leak its tail into the wire.
TEST(RtRequest, OversizeTextsStayInsideTheirLengthField) {
  const std::string big(65536 + 5, 'x');
  RT_Request src("S", "K", false, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr, nullptr);
  // The key is 65541 bytes; the wire keeps only 65535 of them, and the fields that follow still
  // parse.
  src.set_key(big.data(), static_cast<int>(big.size()));
  src.set_auth("tok");
  const std::string w = wire(src);
  RT_Request back;
  LogCapture quiet;
  ASSERT_EQ(back.deserialize(w.data(), static_cast<unsigned>(w.size())), vorn::RT_NO_ERROR);
  EXPECT_EQ(service(back), "S");
  EXPECT_EQ(auth(back), "tok");
  EXPECT_EQ(key(back), big.substr(0, 65535));
}
