// Recovers the messages of one topic over a past time range.
//
// recover() asks the service to replay the range on the recovery stream; the
// messages arrive at a callback registered for the RECOVERY source, and a
// RECOVERY_COMPLETE event, which travels behind the last of them, says how
// many there were, or, with an error, why the range came incomplete.
//
//   recover_range <common options> [--minutes N]
//   (common options: example_session.h)
#include "example_session.h"

#include <QDConsumer.h>
#include <MD/MD_Message.h>
#include <MD/MD_MsgPrinter.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

using Quorvel::Datafeed::Event;
using Quorvel::Datafeed::QDConsumer;

namespace {

std::atomic<bool> g_complete{false};
std::atomic<bool> g_failed{false};

// A completion that carries an error is no completed recovery: the range
// came incomplete (a lost connection cut it short), and its count is only of
// the messages that came.
void on_event(const Event& event, void*) {
  if (event.type() != Event::RECOVERY_COMPLETE) return;
  const std::string recovery = "recovery of " + event.get_value("Topic");
  if (example::failed(recovery.c_str(), event.error()))
    g_failed = true;
  else
    std::cout << recovery << " complete: " << event.get_value("MessageCount") << " messages\n";
  g_complete = true;
}

void on_message(const std::string& topic, MD::MD_Message& message, void* closure) {
  ++*static_cast<long*>(closure);
  std::cout << topic << '\n' << MD::MD_MsgPrinter(message, MD::MD_MsgPrinter::PRICE, true) << '\n';
}

// The range's length in seconds is a time_t: no more minutes than it holds.
const example::Program kProgram = {
    "recover_range",
    "Recovers the messages of one topic over the last minutes, prints them, then their count.",
    {{"--minutes", example::Option::NUMBER, "N", "how many minutes back the range starts", false,
      INT64_MAX / 60, "1"}},
    "the recovery completed",
    "a call failed (a refusal by the service is printed), an option it needs is\n"
    "     missing, the recovery ended with an error (a lost connection cut it\n"
    "     short), or no completion came within 30 s"};

}  // namespace

int main(int argc, char** argv) {
  example::Options opt = example::parse(argc, argv, kProgram);
  const unsigned long long minutes = example::number(opt, "--minutes");

  const std::unique_ptr<QDConsumer> made = example::make_consumer(1);
  QDConsumer& consumer = *made;
  consumer.event_cb(&on_event, nullptr);
  long count = 0;
  int fd = -1;
  const time_t end = std::time(nullptr);
  const time_t begin = end - 60 * static_cast<time_t>(minutes);
  if (example::failed("register_callback",
                      consumer.register_callback(opt["--topic"], &on_message, &count,
                                                 QDConsumer::RECOVERY, fd)) ||
      !example::log_in(consumer, opt) ||
      example::failed("recover", consumer.recover(opt["--topic"], begin, end, QDConsumer::LIVE)))
    return 1;

  // The completion event is queued behind the recovered messages, so it can
  // only arrive while they are being dispatched.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_complete && std::chrono::steady_clock::now() < give_up) consumer.dispatch(100);

  consumer.disconnect();
  std::cout << count << " messages dispatched\n";
  return g_complete && !g_failed ? 0 : 1;
}
