// The RT consumer against a hostile record server and a multi-threaded
// application: a bounded queue, bounded logs, a deadline for frames that
// never complete, and a dispatch that another thread's disconnect wakes.
#include <gtest/gtest.h>

#include <vorn/RT_Consumer.h>

#include "rt/RT_ConsumerImpl.h"
#include "rt_consumer_fixture.h"
#include "rt_log_capture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace rtcons;

class HostileServerTest : public ConsumerTest {};

// ---------------------------------------------------------------------------
// A dispatch waiting on another thread while the application disconnects
// ---------------------------------------------------------------------------

// The usual shutdown: the main thread disconnects, then joins the thread
// that dispatches. That dispatch must come back, with RT_E_NO_CONN, whatever
// its time limit.
TEST_F(HostileServerTest, DisconnectFromAnotherThreadEndsAWaitingDispatch) {
  for (int wait_ms : {-1, 5000}) {
    SCOPED_TRACE(wait_ms);
    connect_sync();
    std::promise<rt_errno> result;
    std::future<rt_errno> done = result.get_future();
    std::thread dispatcher([&] { result.set_value(consumer->dispatch(wait_ms)); });
    // Once this thread holds the lock while in_dispatch is set, the
    // dispatcher has let go of it: it waits on the notify socket.
    for (;;) {
      consumer->lock();
      const bool waiting = consumer->impl->in_dispatch;
      consumer->unlock();
      if (waiting) break;
      std::this_thread::yield();
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RT_NO_ERROR, consumer->disconnect(false));
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) consumer->impl->connection.wake_application();  // let the thread end
    dispatcher.join();
    EXPECT_TRUE(returned) << "dispatch still waiting after the disconnect";
    EXPECT_EQ(RT_E_NO_CONN, done.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_FALSE(consumer->is_connected());
  }
}

}  // namespace
