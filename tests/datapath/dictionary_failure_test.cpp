// A worker or the recovery channel whose first data frame meets a dictionary
// file on the search path that cannot be read: the frame is lost, the
// process is not, and the frames after it are decoded. Each case runs in a
// fresh process of this executable, where no message has been built yet, as
// at an application's first start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "datapath_test_support.h"
#include "temp_dir.h"
#include "private/RecoveryChannel.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;

// Publishes the data frame `data` to a fresh worker until it has taken a
// message or `deadline_ms` passed; returns the number taken.
size_t feed_a_fresh_worker(const std::string& data, int deadline_ms) {
  SocketFactorySet factories = dptest::make_factories();
  auto timers = std::make_shared<TimerManager>();
  auto tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), timers);
  auto worker = std::make_shared<Worker>(
      [](const std::shared_ptr<ServerMessages::ServerMessage>&) {},
      [](const std::string&, unsigned, const Error&) {}, 0, 0, factories, tracker);
  if (worker->start() != Error::NoError) return 0;
  pxn::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
  pxn::ISocket::ptr feeder = factories.socket->create_shared(ZMQ_PUB);
  feeder->bind("inproc://dictionary-failure-feeder");
  if (worker->connect(sender, "inproc://dictionary-failure-feeder") != Error::NoError) return 0;
  size_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  while (taken == 0 && std::chrono::steady_clock::now() < deadline) {
    // Repeated: the subscription of the worker travels asynchronously.
    const uint64_t index = 0, received = LatencyTracker::now_ns();
    zmq::multipart_t m;
    m.addstr(std::string(reinterpret_cast<const char*>(&index), 8));
    m.addstr("1|EQ|US|ABC|");
    m.addstr(dptest::header_bytes(0, 1));
    m.addstr(data);
    m.addstr(std::string(reinterpret_cast<const char*>(&received), 8));
    feeder->send(m, 0);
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

// The same for a fresh recovery channel, from a recovery endpoint that
// sends replayed data for one granted one-time topic.
size_t feed_a_fresh_recovery_channel(const std::string& data, int deadline_ms) {
  SocketFactorySet factories = dptest::make_factories();
  auto channel = std::make_shared<RecoveryChannel>(
      [](const std::shared_ptr<ServerMessages::ServerMessage>&) {}, nullptr, 1, factories);
  if (channel->start() != Error::NoError) return 0;
  pxn::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
  zmq::context_t context(1);
  zmq::socket_t endpoint(context, zmq::socket_type::xpub);
  endpoint.set(zmq::sockopt::linger, 0);
  endpoint.bind("tcp://127.0.0.1:0");
  const std::string ott = dptest::ott(1);
  size_t taken = 0;
  if (channel->connect(sender, endpoint.get(zmq::sockopt::last_endpoint)) == Error::NoError &&
      channel->subscribe(sender, ott) == Error::NoError) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (taken == 0 && std::chrono::steady_clock::now() < deadline) {
      // Repeated: the subscription reaches the endpoint asynchronously.
      const std::string frames[] = {ott + "|1|EQ|US|ABC|", dptest::header_bytes(0, 0), data};
      endpoint.send(zmq::buffer(frames[0]), zmq::send_flags::sndmore);
      endpoint.send(zmq::buffer(frames[1]), zmq::send_flags::sndmore);
      endpoint.send(zmq::buffer(frames[2]), zmq::send_flags::none);
      dptest::readable(channel->get_fd(), 20);
      std::queue<Message::ptr> q;
      channel->swap(q);
      taken += q.size();
    }
  }
  sender->close();
  channel.reset();
  return taken;
}

struct Producer {
  const char* what;
  size_t (*feed)(const std::string& data, int deadline_ms);
};

const Producer kProducers[] = {
    {"Worker", &feed_a_fresh_worker},
    {"RecoveryChannel", &feed_a_fresh_recovery_channel},
};

void PrintTo(const Producer& p, std::ostream* os) { *os << p.what; }

struct UnreadableDictionaryFile {
  const char* what;
  const char* name;
  const char* content;
};

const UnreadableDictionaryFile kUnreadableDictionaryFiles[] = {
    {"CutShort", "FieldDefinition.xml", "<R><FieldDefinition><Entry>"},
    {"NotXml", "FieldDefinition.xml", "A 1 INT\n"},
};

void PrintTo(const UnreadableDictionaryFile& f, std::ostream* os) { *os << f.what; }

class UnreadableDictionary
    : public ::testing::TestWithParam<std::tuple<Producer, UnreadableDictionaryFile>> {};

TEST_P(UnreadableDictionary, TheFirstDataFrameDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Producer producer = std::get<0>(GetParam());
  const UnreadableDictionaryFile bad = std::get<1>(GetParam());
  // The child ends with exit(), which leaves its directory: this removes it.
  const qrvqd_test::ChildDirs children;
  EXPECT_EXIT(
      {
        qrvqd_test::TempDir dir(qrvqd_test::ChildDirs::prefix());
        dir.write(bad.name, bad.content);
        ::setenv("CONFIG_PATH", dir.path().c_str(), 1);
        // The smallest mInt message: its protocol byte alone.
        const size_t taken = producer.feed(std::string(1, '\x06'), 30000);
        std::fprintf(stderr, "survived, %zu taken\n", taken);
        // The failed load is not repeated for every frame: the frames after
        // the first one are decoded, with the dictionary it left.
        std::exit(taken >= 1 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "survived");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableDictionary,
    ::testing::Combine(::testing::ValuesIn(kProducers),
                       ::testing::ValuesIn(kUnreadableDictionaryFiles)),
    [](const ::testing::TestParamInfo<std::tuple<Producer, UnreadableDictionaryFile>>& info) {
      return std::string(std::get<0>(info.param).what) + "_" + std::get<1>(info.param).what;
    });

}  // namespace
