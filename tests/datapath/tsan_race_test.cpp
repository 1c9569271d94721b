// Under ThreadSanitizer only: this suite's suppressions cover ZeroMQ's own
// hand-overs and nothing of the project's data. A string that one thread
// writes while another copies it into a frame and sends it is still a race
// that the report names.
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define QRVQD_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRVQD_TEST_TSAN 1
#endif
#endif

#ifdef QRVQD_TEST_TSAN

#include <cstdlib>
#include <string>
#include <thread>

#include "ZmqSocketAdapter.h"

namespace {

void race_on_a_string_copied_into_frames() {
  pxn::ZmqSocketAdapterFactory factory(1, 16);
  pxn::ISocket::ptr out = factory.create_shared(ZMQ_PAIR);
  pxn::ISocket::ptr in = factory.create_shared(ZMQ_PAIR);
  out->bind("inproc://tsan-race");
  in->connect("inproc://tsan-race");
  std::string text(100, 'a');
  std::thread writer([&text] {
    for (int i = 0; i < 1000; ++i) text[static_cast<size_t>(i) % text.size()] = 'b';
  });
  for (int i = 0; i < 1000; ++i) {
    zmq::multipart_t message;
    message.addstr(text);  // no lock: the race the report must name
    out->send(message, 0);
    zmq::multipart_t received;
    in->recv(received, 0);
  }
  writer.join();
  // The report is written when the race is seen; nothing else is checked.
  std::_Exit(0);
}

TEST(ThreadSanitizerSuppressions, ARaceOnAStringCopiedIntoAFrameIsStillReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(race_on_a_string_copied_into_frames(), ::testing::ExitedWithCode(0),
              "ThreadSanitizer: data race");
}

}  // namespace

#endif
