// A worker whose first data frame meets a dictionary file on the search path
// that cannot be read: the frame is lost, the process is not. Each case runs
// in a fresh process of this executable, where no message has been built
// yet, as at an application's first start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "datapath_test_support.h"
#include "temp_dir.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;

// Publishes `data` to a fresh worker until it has taken `want` messages or
// `deadline_ms` passed; returns the number taken.
size_t feed_a_fresh_worker(const std::vector<std::string>& data, size_t want, int deadline_ms) {
  SocketFactorySet factories = dptest::make_factories();
  auto timers = std::make_shared<TimerManager>();
  auto tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), timers);
  auto worker = std::make_shared<Worker>([](const std::shared_ptr<ServerMessages::ServerMessage>&) {},
                                         [](const std::string&, unsigned, const Error&) {}, 0, 0,
                                         factories, tracker);
  if (worker->start() != Error::NoError) return 0;
  pxn::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
  pxn::ISocket::ptr feeder = factories.socket->create_shared(ZMQ_PUB);
  feeder->bind("inproc://dictionary-failure-feeder");
  if (worker->connect(sender, "inproc://dictionary-failure-feeder") != Error::NoError) return 0;
  size_t taken = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  while (taken < want && std::chrono::steady_clock::now() < deadline) {
    // Repeated: the subscription of the worker travels asynchronously.
    for (const std::string& d : data) {
      const uint64_t index = 0, received = LatencyTracker::now_ns();
      zmq::multipart_t m;
      m.addstr(std::string(reinterpret_cast<const char*>(&index), 8));
      m.addstr("1|EQ|US|ABC|");
      m.addstr(dptest::header_bytes(0, 1));
      m.addstr(d);
      m.addstr(std::string(reinterpret_cast<const char*>(&received), 8));
      feeder->send(m, 0);
    }
    dptest::readable(worker->get_fd(), 20);
    std::queue<Message::ptr> q;
    worker->swap(q);
    taken += q.size();
  }
  feeder->close();
  sender->close();
  worker.reset();
  return taken;
}

struct UnreadableDictionaryFile {
  const char* what;
  const char* name;
  const char* content;
};

const UnreadableDictionaryFile kUnreadableDictionaryFiles[] = {
    {"an XML dictionary cut short", "FieldDefinition.xml", "<R><FieldDefinition><Entry>"},
    {"a text where the XML dictionary should be", "FieldDefinition.xml", "A 1 INT\n"},
};

void PrintTo(const UnreadableDictionaryFile& f, std::ostream* os) { *os << f.what; }

class UnreadableDictionary : public ::testing::TestWithParam<UnreadableDictionaryFile> {};

TEST_P(UnreadableDictionary, TheFirstDataFrameDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const UnreadableDictionaryFile bad = GetParam();
  EXPECT_EXIT(
      {
        qrvqd_test::TempDir dir;
        dir.write(bad.name, bad.content);
        ::setenv("CONFIG_PATH", dir.path().c_str(), 1);
        // The smallest mInt message: its protocol byte alone.
        const size_t taken = feed_a_fresh_worker({std::string(1, '\x06')}, 1, 3000);
        std::fprintf(stderr, "survived, %zu taken\n", taken);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "survived");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableDictionary, ::testing::ValuesIn(kUnreadableDictionaryFiles),
                         [](const ::testing::TestParamInfo<UnreadableDictionaryFile>& info) {
                           return info.index == 0 ? "CutShort" : "NotXml";
                         });

}  // namespace
