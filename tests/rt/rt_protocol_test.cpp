// RT framing engine: block and frame golden bytes, reassembly at every split
// (plain and compressed), bad input, keepalive handling and service messages.
#include <vorn/RT_Protocol.h>
#include <vorn/rt_fields.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "rt_log_capture.h"

using vorn::RT_Message;
using vorn::RT_Protocol;
using vorn::RT_Request;
using rttest::hex;
using rttest::LogCapture;

namespace {

// Pulls data from the send buffer in pieces of chunk bytes until get_data_to_send reports 0. A
// small chunk therefore tests hand-out across many calls.
std::string drain(RT_Protocol& p, unsigned int chunk = 4096) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    unsigned int n = 0;
    EXPECT_EQ(p.get_data_to_send(buf.data(), chunk, &n), vorn::RT_NO_ERROR);
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// Fills exactly size() bytes. Unlike wire() in the message tests, it does not check the status.
std::string serialize(const RT_Message& m) {
  std::string s(m.size(), '\0');
  unsigned int n = 0;
  m.serialize(&s[0], &n);
  return s;
}
std::string serialize(const RT_Request& r) {
  std::string s(r.size(), '\0');
  unsigned int n = 0;
  r.serialize(&s[0], &n);
  return s;
}

// Builds frames and blocks independently of the engine's writer.
std::string frame(char letter, const std::string& body) {
  // The letter comes first, then the body length in three bytes, most significant first. For
  // example, a 300-byte body gives 00 01 2C.
  std::string f(1, letter);
  f += static_cast<char>(body.size() >> 16);
  f += static_cast<char>(body.size() >> 8);
  f += static_cast<char>(body.size());
  return f + body;
}
std::string block(const std::string& payload, bool compressed = false, unsigned extra_bits = 0) {
  // The two-byte header is big-endian, with the payload length in the low bits and 0x0800 marking
  // compression. extra_bits is ORed in to test ignored high bits. The length is not masked, so a
  // payload over 2047 would run into the 0x0800 bit.
  const unsigned h =
      static_cast<unsigned>(payload.size()) | (compressed ? 0x0800u : 0u) | extra_bits;
  std::string b;
  b += static_cast<char>(h >> 8);
  b += static_cast<char>(h);
  return b + payload;
}
std::string plain_blocks(const std::string& stream, size_t max = 2047) {
  std::string out;
  // Cuts the stream into consecutive plain blocks of at most max bytes. An empty stream yields no
  // blocks.
  for (size_t i = 0; i < stream.size(); i += max) out += block(stream.substr(i, max));
  return out;
}

// One zlib stream for the connection; each call adds a sync-flushed piece.
class Deflater {
 public:
  Deflater() { deflateInit(&m_s, Z_BEST_COMPRESSION); }
  ~Deflater() { deflateEnd(&m_s); }
  std::string piece(const std::string& in) {
    // Z_SYNC_FLUSH ends each piece on a byte boundary, so a piece can stand alone in a block while
    // the shared dictionary carries over to the next piece.
    std::string out(in.size() * 2 + 64, '\0');
    m_s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    m_s.avail_in = static_cast<uInt>(in.size());
    m_s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    m_s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&m_s, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - m_s.avail_out);
    return out;
  }

 private:
  z_stream m_s{};
};

struct Taken {
  // Holds the frame letter as returned in RT_MSGS, such as 'R', 'C' or 'Q'.
  int type;
  std::string body;
};

// Reads every complete frame; body is the re-serialized message or request.
std::vector<Taken> take_all(RT_Protocol& p, vorn::rt_errno* last = nullptr) {
  std::vector<Taken> out;
  for (;;) {
    RT_Message m;
    RT_Request r;
    vorn::RT_MSGS type = vorn::RT_RESP_MSG;
    bool got = false;
    const vorn::rt_errno e = p.read_next_message(&m, &r, &type, &got);
    if (last) *last = e;
    // Stops at the first error or when no complete frame is ready, and last tells the two apart. A
    // request is re-serialized from r, and anything else from m.
    if (e != vorn::RT_NO_ERROR || !got) return out;
    out.push_back({type, type == vorn::RT_REQ_MSG ? serialize(r) : serialize(m)});
  }
}

RT_Message sample(const char* key, int fields) {
  RT_Message m;
  m.set_key(key).set_tag(42);
  // Each value is 200 bytes, so about ten or more fields push a message past one 2047-byte block.
  for (int i = 0; i < fields; ++i)
    m.append(100 + i, std::string(200, static_cast<char>('a' + i % 26)).c_str());
  return m;
}

}  // namespace

TEST(RtFraming, EmptyMessageIsOneSeventeenByteBlock) {
  RT_Protocol p(false);
  ASSERT_EQ(p.send_message(RT_Message(), false), vorn::RT_NO_ERROR);
  // The block length 15 is the 4-byte frame header plus the 11-byte empty message. A false second
  // argument gives the letter R, which is 0x52.
  EXPECT_EQ(hex(drain(p)), "00 0F 52 00 00 0B 00 00 00 00 00 66 00 00 00 01 00");
}

TEST(RtFraming, LargeFramesAreCutIntoBlocks) {
  RT_Message m;
  m.set_key(std::string(4985, 'k').c_str());  // 4 + 11 + 4985 = 5000 frame bytes
  RT_Protocol p(false);
  p.send_message(m, true);
  const std::string out = drain(p);
  // The 5000 bytes split as 2047 + 2047 + 906, with a two-byte header on each block, giving 5006.
  // 906 is 0x38A, which appears as 03 8A. A true second argument gives the letter C.
  ASSERT_EQ(out.size(), 5000u + 6);
  EXPECT_EQ(hex(out.substr(0, 3)), "07 FF 43");
  EXPECT_EQ(hex(out.substr(2 + 2047, 2)), "07 FF");
  EXPECT_EQ(hex(out.substr(4 + 2 * 2047, 2)), "03 8A");
}

TEST(RtFraming, BlockBoundaryAt2047) {
  for (const size_t frame_size : {size_t(2047), size_t(2048)}) {
    RT_Message m;
    // frame_size - 15 leaves room for the 4-byte frame header and the 11-byte base message.
    m.set_key(std::string(frame_size - 15, 'k').c_str());
    RT_Protocol p(false);
    p.send_message(m, false);
    const std::string out = drain(p);
    // 2047 frame bytes fit one block, giving 2 + 2047 = 2049. One more byte spills into a second
    // block whose header carries length 1.
    if (frame_size == 2047) {
      EXPECT_EQ(out.size(), 2049u);
    } else {
      ASSERT_EQ(out.size(), 2048u + 4);
      EXPECT_EQ(hex(out.substr(2049, 2)), "00 01");
    }
  }
}

TEST(RtFraming, SendBufferIsHandedOutInChunks) {
  RT_Protocol p(false);
  p.send_message(sample("K", 3), false);
  p.send_message(sample("L", 1), false);
  const std::string whole = [] {
    RT_Protocol q(false);
    q.send_message(sample("K", 3), false);
    q.send_message(sample("L", 1), false);
    return drain(q);
  }();
  std::vector<char> buf(10);
  unsigned int n = 0;
  p.get_data_to_send(buf.data(), 10, &n);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(buf.data(), 10), whole.substr(0, 10));
  // Reading 10 bytes and then 7 at a time must rebuild exactly what one drain of an identical
  // engine returns, so the send buffer keeps its place across calls.
  EXPECT_EQ(drain(p, 7), whole.substr(10));
}

TEST(RtFraming, WriterOutputReadsBack) {
  RT_Protocol out(false);
  const RT_Message a = sample("A", 20);  // spans blocks
  const RT_Message b = sample("B", 0);
  out.send_message(a, false);
  out.send_message(b, true);
  const std::string wire = drain(out);
  RT_Protocol in(false);
  ASSERT_EQ(in.recved_data(wire.data(), wire.size()), vorn::RT_NO_ERROR);
  const auto got = take_all(in);
  ASSERT_EQ(got.size(), 2u);
  // Frames come back in send order, with R for false, C for true and byte-identical bodies.
  EXPECT_EQ(got[0].type, 'R');
  EXPECT_EQ(got[0].body, serialize(a));
  EXPECT_EQ(got[1].type, 'C');
  EXPECT_EQ(got[1].body, serialize(b));
}

// Frames of every kind, split into blocks and then into receive chunks at
// every byte position, come out whole, in order, exactly once each.
class RtSplit : public ::testing::TestWithParam<bool> {};

TEST_P(RtSplit, EverySplitPointYieldsTheSameFrames) {
  const bool compressed = GetParam();
  RT_Request req("SVC", "IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, "opt", nullptr);
  req.rep->tag = 9;
  const RT_Message m1 = sample("M1", 12);  // > 2047 bytes: spans blocks
  const RT_Message m2 = sample("M2", 0);
  const std::string stream =
      frame('Q', serialize(req)) + frame('R', serialize(m1)) + frame('C', serialize(m2));
  std::string wire;
  if (compressed) {
    Deflater d;
    // Small pieces: many blocks, several frames per block and frames across blocks.
    for (size_t i = 0; i < stream.size(); i += 700)
      wire += block(d.piece(stream.substr(i, 700)), true);
  } else {
    // Three frames in one block, then blocks that cut frames.
    wire = block(stream.substr(0, 40)) + plain_blocks(stream.substr(40), 333);
  }
  const std::vector<std::string> expected = {serialize(req), serialize(m1), serialize(m2)};
  // Each cut gives the engine a prefix, takes what is complete, then gives it the rest. All three
  // frames must arrive once each, in order, at every cut from 0 to the whole wire.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    RT_Protocol p(false);
    std::vector<Taken> got;
    ASSERT_EQ(p.recved_data(wire.data(), cut), vorn::RT_NO_ERROR);
    for (const Taken& t : take_all(p)) got.push_back(t);
    ASSERT_EQ(p.recved_data(wire.data() + cut, wire.size() - cut), vorn::RT_NO_ERROR);
    for (const Taken& t : take_all(p)) got.push_back(t);
    ASSERT_EQ(got.size(), 3u) << cut;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].body, expected[i]) << cut << " frame " << i;
    // Only the first letter is checked, while the bodies cover all three frames.
    EXPECT_EQ(got[0].type, 'Q');
  }
}

TEST_P(RtSplit, ByteAtATimeDeliversEachFrameOnItsLastByte) {
  const bool compressed = GetParam();
  const RT_Message m = sample("ONE", 2);
  const std::string f = frame('R', serialize(m));
  std::string wire;
  if (compressed) {
    Deflater d;
    wire = block(d.piece(f), true);
  } else {
    wire = block(f);
  }
  RT_Protocol p(false);
  // No frame is reported before the wire's last byte, and exactly one frame is reported when it
  // arrives.
  for (size_t i = 0; i < wire.size(); ++i) {
    ASSERT_EQ(p.recved_data(&wire[i], 1), vorn::RT_NO_ERROR);
    const auto got = take_all(p);
    EXPECT_EQ(got.size(), i + 1 == wire.size() ? 1u : 0u) << i;
  }
}

// Runs both split tests once plain and once with compression.
INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, RtSplit, ::testing::Bool());

TEST(RtFraming, EmptyBlocksAndHighHeaderBits) {
  const std::string f = frame('R', serialize(sample("K", 1)));
  // The empty block is skipped, and the 0xF000 bits do not change the length read, so the one
  // frame still arrives.
  const std::string wire = block("") + block(f, false, 0xF000);
  RT_Protocol p(false);
  ASSERT_EQ(p.recved_data(wire.data(), wire.size()), vorn::RT_NO_ERROR);
  EXPECT_EQ(take_all(p).size(), 1u);
}

TEST(RtFraming, UnknownLetterFailsOnEveryCall) {
  LogCapture logs;
  // The frame with the unknown letter X is not consumed. Every call fails again and logs again,
  // and the valid R frame behind it is never reached.
  const std::string wire = block(frame('X', "abc") + frame('R', serialize(RT_Message())));
  RT_Protocol p(false);
  p.recved_data(wire.data(), wire.size());
  for (int i = 0; i < 3; ++i) {
    vorn::rt_errno e = vorn::RT_NO_ERROR;
    EXPECT_TRUE(take_all(p, &e).empty());
    EXPECT_EQ(e, vorn::RT_E_PROTOCOL);
  }
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "RT: Bad Protocol, Closing connection.  Msg type: X"),
            3);
}

TEST(RtFraming, BadBodiesAreSkippedAndReadingGoesOn) {
  LogCapture logs;
  const std::string good = serialize(sample("G", 1));
  // Each frame whose body fails to parse is dropped, one per call, with RT_E_PROTOCOL, and the
  // next call moves on. Sz: 7 in the log is the length of "garbage".
  const std::string wire = block(frame('R', "garbage") + frame('Q', "short") + frame('R', good));
  RT_Protocol p(false);
  p.recved_data(wire.data(), wire.size());
  RT_Message m;
  RT_Request r;
  vorn::RT_MSGS t;
  bool got = false;
  EXPECT_EQ(p.read_next_message(&m, &r, &t, &got), vorn::RT_E_PROTOCOL);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "RT: Msg Deserialization e:-58 Sz: 7"), 1);
  EXPECT_EQ(p.read_next_message(&m, &r, &t, &got), vorn::RT_E_PROTOCOL);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "msg deserialization failed e:"), 1);
  const auto rest = take_all(p);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body, good);
}

TEST(RtFraming, InflateFailureIsReportedAndLaterInputIsRefused) {
  LogCapture logs;
  const std::string bad = block("this is not deflate data", true);
  RT_Protocol p(false);
  EXPECT_EQ(p.recved_data(bad.data(), bad.size()), vorn::RT_E_PROTOCOL);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "inflate failed; e: "), 2);  // both lines
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "zlib_inflate failed; e: "), 1);
  const std::string good = block(frame('R', serialize(RT_Message())));
  // After an inflate failure the engine stays failed: even a valid plain block is refused and
  // yields no frame.
  EXPECT_EQ(p.recved_data(good.data(), good.size()), vorn::RT_E_PROTOCOL);
  EXPECT_TRUE(take_all(p).empty());
}

// ---------------------------------------------------------------------------
// Line control
// ---------------------------------------------------------------------------

namespace {
// Wraps a message that has only a key, and optionally permissions, in one frame and one block,
// using letter C unless told otherwise.
std::string ctrl(const char* key, const char* perms = nullptr, char letter = 'C') {
  RT_Message m;
  m.set_key(key);
  if (perms) m.set_permissions(perms);
  return block(frame(letter, serialize(m)));
}
}  // namespace

TEST(RtKeepalive, RequestIsAnsweredAndHidden) {
  for (const char* perms : {"u1:hostA", static_cast<const char*>(nullptr)}) {
    // Built with true, the engine handles a KA_REQ control frame itself. It is not handed to the
    // caller, and a KA_RESP with the same permissions is queued, while the R frame after it still
    // passes through.
    RT_Protocol p(true);
    const std::string in = ctrl("KA_REQ", perms) + block(frame('R', serialize(sample("after", 0))));
    p.recved_data(in.data(), in.size());
    const auto got = take_all(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, serialize(sample("after", 0)));
    RT_Message resp;
    resp.set_key("KA_RESP");
    if (perms) resp.set_permissions(perms);
    EXPECT_EQ(drain(p), block(frame('C', serialize(resp))));
  }
}

TEST(RtKeepalive, CommandWordMatching) {
  struct Case {
    const char* key;
    char letter;
    bool reaches_caller;
    bool answered;
  };
  // Only C frames are matched. An empty key is answered like a request, KA_RESP is swallowed
  // silently, and KA_REQUEST, KILL as R and OTHER reach the caller.
  const Case cases[] = {
      {"KA_RESP", 'C', false, false}, {"", 'C', false, true},     {"KA_REQUEST", 'C', true, false},
      {"KA_REQ", 'R', true, false},   {"KILL", 'R', true, false}, {"OTHER", 'C', true, false},
  };
  for (const Case& c : cases) {
    RT_Protocol p(true);
    const std::string in = ctrl(c.key, nullptr, c.letter);
    p.recved_data(in.data(), in.size());
    vorn::rt_errno e = vorn::RT_E_UNKNOWN;
    EXPECT_EQ(take_all(p, &e).size(), c.reaches_caller ? 1u : 0u) << c.key;
    EXPECT_EQ(e, vorn::RT_NO_ERROR) << c.key;
    EXPECT_EQ(drain(p).empty(), !c.answered) << c.key;
  }
  // A command word may be a prefix of the full word, such as KI for KILL, but extra characters
  // stop the match.
  EXPECT_TRUE(vorn::rt_command_match("KI", 2, "KILL"));
  EXPECT_FALSE(vorn::rt_command_match("KILLX", 5, "KILL"));
}

TEST(RtKeepalive, KillIsHandedToTheOwner) {
  LogCapture logs;
  for (const char* key : {"KILL", "KI"}) {
    RT_Message kill;
    kill.set_key(key);
    kill.set_error(vorn::RT_E_SHUTDOWN, "maintenance");
    const std::string in = block(frame('C', serialize(kill)));
    RT_Protocol p(true);
    p.recved_data(in.data(), in.size());
    RT_Message m;
    RT_Request r;
    vorn::RT_MSGS t;
    bool got = false;
    // A KILL, or its prefix KI, reaches the caller with got set and the status RT_E_SHUTDOWN. Each
    // one logs the kill and its reason.
    EXPECT_EQ(p.read_next_message(&m, &r, &t, &got), vorn::RT_E_SHUTDOWN);
    EXPECT_TRUE(got);
    EXPECT_STREQ(m.get_key(nullptr), key);
  }
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "Received a KILL message"), 2);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "KILL reason: maintenance; err: -63"), 2);
}

// A peer repeats what it likes as often as it likes: an owner that reads on
// after each fault gets every result, the log a bounded number of lines.
TEST(RtKeepalive, RepeatedFaultsOfAPeerGiveBoundedLogs) {
  struct Case {
    const char* name;
    std::string one;  // the frame the peer repeats
    vorn::rt_errno result;
    const char* needle;
    int repeats;  // frames sent (a frame of unknown letter stays: one, asked again)
  };
  RT_Message kill;
  kill.set_key("KILL");
  kill.set_error(vorn::RT_E_SHUTDOWN, "go away");
  // A newline used as the letter is logged escaped as \x0A.
  const Case cases[] = {
      {"kill", frame('C', serialize(kill)), vorn::RT_E_SHUTDOWN, "Received a KILL message", 300},
      {"unknown letter", frame('\n', "abc"), vorn::RT_E_PROTOCOL,
       "RT: Bad Protocol, Closing connection.  Msg type: \\x0A", 1},
      {"bad request", frame('Q', "short"), vorn::RT_E_PROTOCOL,
       "msg deserialization failed e:", 300},
      {"bad message", frame('R', "garbage"), vorn::RT_E_PROTOCOL,
       "RT: Msg Deserialization e:", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::string stream;
    // The consumable frames are repeated 300 times so each of the 300 reads eats one. The
    // unknown-letter frame is sent once because it is never consumed.
    for (int i = 0; i < c.repeats; ++i) stream += c.one;
    const std::string wire = plain_blocks(stream);
    RT_Protocol p(true);
    ASSERT_EQ(vorn::RT_NO_ERROR, p.recved_data(wire.data(), wire.size()));
    for (int i = 0; i < 300; ++i) {
      RT_Message m;
      RT_Request r;
      vorn::RT_MSGS t;
      bool got = false;
      ASSERT_EQ(c.result, p.read_next_message(&m, &r, &t, &got)) << i;
    }
    // Every read returned the case's result, yet the needle appears between 1 and 10 times and the
    // whole log holds at most 25 lines.
    EXPECT_GE(logs.any(c.needle), 1);
    EXPECT_LE(logs.any(c.needle), 10);
    EXPECT_LE(logs.total(), 25u);
  }
  // A malformed request read outside any engine has one limit for the
  // process (a capture starts it afresh).
  LogCapture logs;
  for (int i = 0; i < 300; ++i) {
    RT_Request r;
    EXPECT_EQ(vorn::RT_E_PROTOCOL, r.deserialize("short", 5));
  }
  // 300 failed parses of a five-byte input must leave at most 10 of these lines.
  EXPECT_GE(logs.any("Parse overflow req must be >= 13 bytes"), 1);
  EXPECT_LE(logs.any("Parse overflow req must be >= 13 bytes"), 10);
}

TEST(RtKeepalive, WithoutAHelperEveryControlFrameReachesTheOwner) {
  // Built with false, the engine passes KA_REQ and KILL to the caller and queues no reply.
  RT_Protocol p(false);
  const std::string in = ctrl("KA_REQ") + ctrl("KILL");
  p.recved_data(in.data(), in.size());
  EXPECT_EQ(take_all(p).size(), 2u);
  EXPECT_TRUE(drain(p).empty());
}

TEST(RtServiceMessages, Layouts) {
  RT_Protocol p(false);
  p.send_disable_service_message("S1");
  p.send_publisher_login_message("S2", false);
  p.send_enable_service_message("S3", true);
  p.send_disconnect_service_message("S4");
  p.send_publisher_login_message();
  const std::string out = drain(p);
  RT_Protocol in(false);
  in.recved_data(out.data(), out.size());
  std::vector<RT_Message> msgs;
  for (;;) {
    RT_Message m;
    RT_Request r;
    vorn::RT_MSGS t;
    bool got = false;
    // All five sends come back as R messages, in order, with tag 0.
    ASSERT_EQ(in.read_next_message(&m, &r, &t, &got), vorn::RT_NO_ERROR);
    if (!got) break;
    EXPECT_EQ(t, vorn::RT_RESP_MSG);
    msgs.push_back(m);
  }
  ASSERT_EQ(msgs.size(), 5u);
  const char* keys[] = {"SERVICE_DISABLE", "LOGIN", "SERVICE_ENABLE", "SERVICE_DISCONNECT",
                        "LOGIN"};
  // The login with no name carries no fields. The other messages carry SERVICE_NAME, and the login
  // and enable messages also carry SERVICE_TYPE "b" and "i".
  const int counts[] = {1, 2, 2, 1, 0};
  const char* types[] = {nullptr, "b", "i", nullptr, nullptr};
  const char* names[] = {"S1", "S2", "S3", "S4", nullptr};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_STREQ(msgs[i].get_key(nullptr), keys[i]);
    EXPECT_EQ(msgs[i].get_tag(), 0);
    EXPECT_EQ(msgs[i].count(), counts[i]);
    if (names[i]) {
      EXPECT_EQ(msgs[i].get(vorn::FIDS::SERVICE_NAME).to_string(), names[i]);
    }
    if (types[i]) {
      EXPECT_EQ(msgs[i].get(vorn::FIDS::SERVICE_TYPE).to_string(), types[i]);
    }
  }
}

TEST(RtServiceMessages, OverlongServiceNameIsRefused) {
  RT_Protocol p(false);
  const std::string name(256, 's');
  // 256 bytes is one over the 255 a field value accepts. The call fails with RT_E_INVAL and queues
  // nothing.
  EXPECT_EQ(p.send_enable_service_message(name.c_str(), true), vorn::RT_E_INVAL);
  EXPECT_TRUE(drain(p).empty());
}

TEST(RtFieldIds, WellKnownValues) {
  // Pins selected fid values and the constant count, so any change to them fails here.
  EXPECT_EQ(vorn::FIDS::RESERVED, 0);
  EXPECT_EQ(vorn::FIDS::UNCHANGED_FIELDS, 95);
  EXPECT_EQ(vorn::FIDS::SERVICE_NAME, 9000);
  EXPECT_EQ(vorn::FIDS::SERVICE_MAX_REQ, 9002);
  EXPECT_EQ(vorn::FIDS::DEFAULT_SERVICE, 9010);
  EXPECT_EQ(vorn::FIDS::GEN_VAL_200, 9220);
  EXPECT_EQ(vorn::FIDS::OPEN_MID_1, 9332);
  EXPECT_EQ(vorn::FIDS::RT_FIELD_CONSTANT_COUNT, 735u);
}
