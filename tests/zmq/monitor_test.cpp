// Socket monitor: connection events from a loopback peer that goes away and
// comes back, stop before start, and the monitor outliving its socket.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "SocketMonitor.h"
#include "ZmqSocketAdapter.h"
#include "zmq_test_support.h"

namespace {

using pxn::ISocket;

// Records callback values from the monitor thread.
struct Events {
  std::mutex lock;
  std::vector<bool> values;
  void add(bool v) {
    std::lock_guard<std::mutex> l(lock);
    values.push_back(v);
  }
  std::vector<bool> get() {
    std::lock_guard<std::mutex> l(lock);
    return values;
  }
  bool wait_for_count(size_t n) {
    return zmqtest::wait_until([&] { return get().size() >= n; }, std::chrono::seconds(10));
  }
};

TEST(LockingUuidGenerator, GivesVersion4TextsAndDistinctIds) {
  pxn::LockingUuidGenerator gen;
  const std::string a = gen.get_uuid_string();
  const std::string b = gen.get_uuid_string();
  EXPECT_NE(a, b);
  ASSERT_EQ(36u, a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ('-', a[i]);
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(a[i])) << a;
  }
  EXPECT_EQ('4', a[14]);
}

TEST(ZmqMonitor, EachMonitorHasItsOwnInprocAddress) {
  pxn::ZmqMonitor m1, m2;
  EXPECT_NE(m1.address(), m2.address());
  EXPECT_EQ(0u, m1.address().find("inproc://"));
  EXPECT_EQ(9u + 36u, m1.address().size());
}

TEST(ZmqMonitor, ReportsConnectDisconnectAndReconnectOfLoopbackPeer) {
  pxn::ZmqSocketAdapterFactory factory(1, 1023);
  ISocket::ptr router = factory.create_shared(ZMQ_ROUTER);
  router->bind("tcp://127.0.0.1:0");
  const std::string endpoint = zmqtest::last_endpoint(*router);

  ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
  const int reconnect_ms = 20;
  dealer->setsockopt(ZMQ_RECONNECT_IVL, &reconnect_ms, sizeof(reconnect_ms));

  Events events;
  auto monitor = std::make_shared<pxn::ZmqMonitor>();
  monitor->set_callback([&](bool up) { events.add(up); });
  // This thread owns the dealer, so it switches monitoring on.
  monitor->watch(dealer);
  std::thread monitor_thread([&] { monitor->start(dealer); });

  dealer->connect(endpoint);
  ASSERT_TRUE(events.wait_for_count(1));
  EXPECT_EQ(std::vector<bool>{true}, events.get());

  router->close();  // the peer goes away
  ASSERT_TRUE(events.wait_for_count(2));
  EXPECT_FALSE(events.get()[1]);

  // The peer comes back on the same port; ZeroMQ reconnects.
  ISocket::ptr again = factory.create_shared(ZMQ_ROUTER);
  ASSERT_TRUE(zmqtest::wait_until([&] {
    try {
      again->bind(endpoint);
      return true;
    } catch (const zmq::error_t&) {
      return false;
    }
  }));
  ASSERT_TRUE(events.wait_for_count(3));
  EXPECT_TRUE(events.get().back());

  // Owner order: close the watched socket first, then stop, join, release.
  dealer->close();
  monitor->stop();
  monitor_thread.join();
  monitor.reset();
  again->close();
}

TEST(ZmqMonitor, StopBeforeStartIsNotLost) {
  pxn::ZmqSocketAdapterFactory factory;
  ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
  pxn::ZmqMonitor monitor;
  monitor.set_callback([](bool) {});
  monitor.watch(dealer);
  monitor.stop();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    monitor.start(dealer);
    returned = true;
  });
  // start() returns without a further stop(); it would loop on if the early one were lost.
  EXPECT_TRUE(zmqtest::wait_until([&] { return returned.load(); }, std::chrono::seconds(5)));
  monitor.stop();
  t.join();
  dealer->close();
}

// Records the thread on which ZeroMQ monitoring was switched on.
class RecordingMonitor : public pxn::ZmqMonitor {
 public:
  void on_monitor_started() override {
    std::lock_guard<std::mutex> l(lock);
    switched_on_by = std::this_thread::get_id();
  }
  std::thread::id switched_on() {
    std::lock_guard<std::mutex> l(lock);
    return switched_on_by;
  }
  std::mutex lock;
  std::thread::id switched_on_by;
};

TEST(ZmqMonitor, MonitoringIsSwitchedOnAndOffOnlyOnTheSocketsThread) {
  pxn::ZmqSocketAdapterFactory factory;
  ISocket::ptr router = factory.create_shared(ZMQ_ROUTER);
  router->bind("tcp://127.0.0.1:0");
  ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
  Events events;
  auto monitor = std::make_shared<RecordingMonitor>();
  monitor->set_callback([&](bool up) { events.add(up); });

  // start() without watch() leaves the switch to the socket's thread.
  std::thread monitor_thread([m = monitor, dealer] { m->start(dealer); });
  const std::thread::id owner = std::this_thread::get_id();
  // Give start() the time to run first; whichever comes first, the switch
  // must be made here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  monitor->watch(dealer);
  EXPECT_EQ(owner, monitor->switched_on());
  dealer->connect(zmqtest::last_endpoint(*router));
  ASSERT_TRUE(events.wait_for_count(1));
  EXPECT_EQ(std::vector<bool>{true}, events.get());

  // Released on another thread while the socket is open: the socket keeps it.
  std::weak_ptr<RecordingMonitor> alive = monitor;
  monitor->stop();
  monitor_thread.join();  // the thread held the last copy but one
  std::thread([m = std::move(monitor)]() mutable { m.reset(); }).join();
  EXPECT_FALSE(alive.expired());
  // Closing the socket on its own thread switches monitoring off and lets it go.
  dealer->close();
  EXPECT_TRUE(alive.expired());
  router->close();
}

TEST(ZmqMonitor, StopEndsStartThatSawNoEvent) {
  pxn::ZmqSocketAdapterFactory factory;
  ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
  pxn::ZmqMonitor monitor;
  monitor.set_callback([](bool) { ADD_FAILURE() << "no peer, no event"; });
  std::atomic<bool> returned{false};
  std::thread t([&] {
    monitor.start(dealer);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  monitor.stop();
  t.join();
  EXPECT_TRUE(returned.load());
}

TEST(ZmqMonitor, RefusesSocketOfAnotherImplementation) {
  zmqtest::LogCapture log;
  pxn::ZmqMonitor monitor;
  monitor.start(ISocket::ptr());
  EXPECT_EQ(1u, log.count_containing("Cannot start ZmqMonitor with socket of the given type"));
}

TEST(ZmqMonitor, MonitorReleasedBeforeItsOpenSocketSwitchesMonitoringOff) {
  pxn::ZmqSocketAdapterFactory factory;
  ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
  {
    auto monitor = std::make_shared<pxn::ZmqMonitor>();
    monitor->watch(dealer);
  }
  // A second monitor can take the socket over and still sees events.
  ISocket::ptr router = factory.create_shared(ZMQ_ROUTER);
  router->bind("tcp://127.0.0.1:0");
  Events events;
  pxn::ZmqMonitor second;
  second.set_callback([&](bool up) { events.add(up); });
  second.watch(dealer);
  std::thread t([&] { second.start(dealer); });
  dealer->connect(zmqtest::last_endpoint(*router));
  EXPECT_TRUE(events.wait_for_count(1));
  dealer->close();
  second.stop();
  t.join();
}

TEST(ZmqMonitorFactory, MakesIndependentMonitors) {
  pxn::ZmqMonitorFactory factory;
  auto a = factory.create_shared();
  auto b = factory.create_shared();
  EXPECT_NE(a, b);
  EXPECT_NE(nullptr, dynamic_cast<pxn::ZmqMonitor*>(a.get()));
}

}  // namespace
