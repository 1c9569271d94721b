// Every fixed text of the timer manager, event loops, adapters and TCP
// connections, in one place. The texts are part of the observable behaviour
// (operators grep logs and output for them), so they are kept exactly as they
// stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace NetText {

// Timer manager.
constexpr const char* TIME_WENT_BACK = "TimerManager: Time went back by ";
constexpr const char* TIME_WENT_BACK_UNIT = " ms";

// Event loops, adapters and TCP connections.
constexpr const char* UNWATCH_READ = "EpollData::unwatch - OP_READ epoll_ctl failed err:";
constexpr const char* UNWATCH_WRITE = "EpollData::unwatch - OP_WRITE epoll_ctl failed err:";
constexpr const char* UNWATCH_BOTH = "EpollData::unwatch - OP_BOTH epoll_ctl failed err:";
constexpr const char* EPOLL_CREATE = "Failed to create epoll fd, error: ";
constexpr const char* MANAGER_DESTROYED =
    "Selector destroyed with subscriptions, program may crash!!";
constexpr const char* PIPE_OPEN = "sys_pipe_open() err:";
constexpr const char* PIPE_REGISTER = "Selector::add_read_notify() err:";
constexpr const char* LOOP_DESTROYED =
    "Selector being destroyed with subscriptions,  this program may crash!!";
constexpr const char* LOOP_IN_CHILD = "Selector being shutdown in child process";
constexpr const char* PIPE_WRITE =
    "Strange behavoir on Selector's internal pipe! sys_write() err  = ";
constexpr const char* PIPE_READ =
    "Strange behavoir on Selector's internal pipe! sys_read() err  = ";
constexpr const char* DISPATCH_THREADS = "Don't call Selector::dispatch() from multiple threads!";
constexpr const char* POLL_FAILED = "Selector: returned on errno ";
constexpr const char* SLOW_CALLBACKS = "Selector: Socket callbacks took ";
constexpr const char* LEAVING_LOOP = "Selector: leaving main loop with errno ";
constexpr const char* DEFAULT_NOT_EMPTY =
    "Default selector contains registrations, unable to delete";

}  // namespace NetText
}  // namespace vorn
