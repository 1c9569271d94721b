// Fixed texts of the event loops, adapters and TCP connections.
#pragma once

namespace vorn {
namespace net_texts {

// Namespace-scope constexpr gives each of these pointers internal linkage, so including the header
// in many source files defines no duplicate symbols.
constexpr const char* kUnwatchRead = "EpollData::unwatch - OP_READ epoll_ctl failed err:";
constexpr const char* kUnwatchWrite = "EpollData::unwatch - OP_WRITE epoll_ctl failed err:";
constexpr const char* kUnwatchBoth = "EpollData::unwatch - OP_BOTH epoll_ctl failed err:";
constexpr const char* kEpollCreate = "Failed to create epoll fd, error: ";
constexpr const char* kManagerDestroyed =
    "Selector destroyed with subscriptions, program may crash!!";
// Each of these texts ends in a label such as "err:" or "err  = ", with no value of its own, so a
// number streamed straight after it completes the message.
constexpr const char* kPipeOpen = "sys_pipe_open() err:";
constexpr const char* kPipeRegister = "Selector::add_read_notify() err:";
constexpr const char* kLoopDestroyed =
    "Selector being destroyed with subscriptions,  this program may crash!!";
constexpr const char* kLoopInChild = "Selector being shutdown in child process";
constexpr const char* kPipeWrite =
    "Strange behavoir on Selector's internal pipe! sys_write() err  = ";
constexpr const char* kPipeRead =
    "Strange behavoir on Selector's internal pipe! sys_read() err  = ";
constexpr const char* kDispatchThreads = "Don't call Selector::dispatch() from multiple threads!";
// The three loop texts end in a space, so a value streamed after them reads as part of the
// sentence.
constexpr const char* kPollFailed = "Selector: returned on errno ";
constexpr const char* kSlowCallbacks = "Selector: Socket callbacks took ";
constexpr const char* kLeavingLoop = "Selector: leaving main loop with errno ";
constexpr const char* kDefaultNotEmpty =
    "Default selector contains registrations, unable to delete";

}  // namespace net_texts
}  // namespace vorn
