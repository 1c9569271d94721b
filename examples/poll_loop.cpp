// Receives market data inside the application's own poll() loop.
//
// The notify descriptor of a registered topic prefix becomes readable when
// messages wait for it; the loop polls it beside its own descriptors (here
// a terminal on standard input: press Enter to stop) and calls dispatch_fd() for it, which
// runs the callback on this thread.
//
//   poll_loop <common options> [--seconds N]
//   (common options: example_session.h)
#include "example_session.h"

#include <QDConsumer.h>
#include <MD/MD_Message.h>
#include <MD/MD_MsgPrinter.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

using Quorvel::Datafeed::QDConsumer;

namespace {

void on_message(const std::string& topic, MD::MD_Message& message, void* closure) {
  long& count = *static_cast<long*>(closure);
  ++count;
  std::cout << topic << '\n' << MD::MD_MsgPrinter(message, MD::MD_MsgPrinter::PRICE, true) << '\n';
}

const example::Program kProgram = {
    "poll_loop",
    "Receives one topic in its own poll() loop, prints every message it gets, then their count;\n"
    "Enter on a terminal stops it sooner.",
    {{"--seconds", example::Option::NUMBER, "N", "how long to receive, in seconds", false,
      example::kMaxSeconds, "5"}},
    "the time is up, or Enter was pressed",
    "a call failed, or an option it needs is missing"};

}  // namespace

int main(int argc, char** argv) {
  example::Options opt = example::parse(argc, argv, kProgram);
  const unsigned long long run_seconds = example::number(opt, "--seconds");

  const std::unique_ptr<QDConsumer> made = example::make_consumer(1);
  QDConsumer& consumer = *made;
  long count = 0;
  int notify_fd = -1;
  if (example::failed("register_callback",
                      consumer.register_callback(opt["--topic"], &on_message, &count, notify_fd)) ||
      !example::log_in(consumer, opt) ||
      example::failed("subscribe", consumer.subscribe(opt["--topic"], QDConsumer::NO_SNAPSHOT,
                                                      QDConsumer::LIVE)))
    return 1;

  const auto start = std::chrono::steady_clock::now();
  const std::chrono::seconds run_for(run_seconds);
  pollfd fds[2] = {{notify_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const nfds_t watched = ::isatty(STDIN_FILENO) ? 2 : 1;
  while (std::chrono::steady_clock::now() - start < run_for) {
    if (::poll(fds, watched, 100) < 0) break;
    if (fds[0].revents & POLLIN) example::failed("dispatch_fd", consumer.dispatch_fd(notify_fd));
    if (fds[1].revents & (POLLIN | POLLHUP)) break;
  }

  consumer.disconnect();
  std::cout << count << " messages\n";
  return 0;
}
