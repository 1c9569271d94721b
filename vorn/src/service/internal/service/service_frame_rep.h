// The private state both service frames share: names and files, the three
// control subjects of the bus with their handlers, the tie of the bus's
// notify socket to the loop, the statistics timer and the service's own
// statistics module, and the start and stop steps that set them up and take
// them down. `Derived` (ServiceRep, Service2Rep) adds its configuration and
// provides read_config_files(); `Svc` is the service class, `Loop` its loop.
// Every handler runs on the loop thread.
#pragma once

#include <vorn/Logger.h>
#include <vorn/PostOffice.h>
#include <vorn/StatsManager.h>
#include <vorn/sys/networking.h>

#include "service/ServiceTexts.h"
#include "service/service_frame.h"

#include <set>
#include <string>

namespace vorn {
namespace svc {

template <class Derived, class Svc, class Loop>
struct FrameRep {
  typedef void (*SetCode)(int);

  FrameRep(Svc* ser, Loop* loop)
      : service(ser),
        po_sock(SYS_INVALID_SOCKET),
        num_inits(0),
        m_pSelector(loop),
        stat_timer(this, loop),
        stat_cb(this) {}
  ~FrameRep() { untie_po_to_select(); }
  FrameRep(const FrameRep&) = delete;
  FrameRep& operator=(const FrameRep&) = delete;

  // Stat file, timer, "STATS.*" and the module; the first failure is
  // returned. `set_code`, when given, receives each step's result.
  int start_stats(int interval, const char* timer_text, SetCode set_code) {
    namespace T = ServiceText;
    stat_file = "stat/" + app_name + ".stat";
    static_cast<Derived*>(this)->args.template get<std::string>("--stat", &stat_file);
    int err = StatsManager::open(stat_file);
    if (err != 0) {
      stat_file = app_name + ".stat";
      err = StatsManager::open(stat_file);
    }
    if (set_code != nullptr) set_code(err);
    if (err != 0) {
      log_verify_failure(T::SVC_OPENING_STAT, err);
      return err;
    }
    VORN_LOG(VORN_LOG_INFO, app_name << timer_text << interval);
    err = stat_timer.set(interval * 1000, &FrameRep::on_stats, nullptr);
    if (!step(err, T::SVC_SET_TIMER, set_code)) return err;
    err = stat_mb.subscribe(T::SVC_STATS_SUBJ, stats_help, this, &FrameRep::on_stats_msg, false,
                            false);
    if (!step(err, T::SVC_STATS_SUBSCRIBE, set_code)) return err;
    err = stat_cb.subscribe(app_name, &FrameRep::on_print_stats_cb, &FrameRep::on_clear_stats_cb,
                            true);
    if (!step(err, T::SVC_CB_STATS, set_code)) return err;
    return 0;
  }

  // The notify socket tied to the loop, "TERMINATE.+" and "CONFIG.*". A
  // failed tie leaves the code alone.
  int start_bus(SetCode set_code) {
    namespace T = ServiceText;
    int err = tie_po_to_select();
    if (err != 0) {
      log_verify_failure(T::SVC_TIE, err);
      return err;
    }
    err = term_mb.subscribe(T::SVC_TERM_SUBJ, T::SVC_TERM_HELP, this, &FrameRep::on_terminate_msg,
                            true, false);
    if (!step(err, T::SVC_CB_TERM, set_code)) return err;
    err = config_mb.subscribe(T::SVC_CONFIG_SUBJ, T::SVC_CONFIG_HELP, this,
                              &FrameRep::on_config_msg, false, false);
    if (!step(err, T::SVC_CB_CONFIG, set_code)) return err;
    return 0;
  }

  // Everything start set up, in the order stop takes it down, and the
  // answer to a pending termination request.
  void stop_tail(const char* shutdown_text) {
    namespace T = ServiceText;
    drop_subscriptions();
    VORN_LOG(VORN_LOG_INFO, T::SVC_STATS_DOWN);
    stat_timer.clear();
    const int err = StatsManager::close();
    if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_STATS_CLOSE << err);
    untie_po_to_select();
    num_inits -= 1;
    VORN_LOG(VORN_LOG_INFO, shutdown_text);
    if (!terminate_msg_to.empty()) {
      VORN_LOG(VORN_LOG_INFO, app_name << T::SVC_GOING_DOWN);
      PostOffice::reply(terminate_msg_to, terminate_msg_subj, app_name + T::SVC_CLEANUP_DONE);
    }
    terminate_msg_to.clear();
    terminate_msg_subj.clear();
  }

  void drop_subscriptions() {
    config_mb.clear();
    term_mb.clear();
    stat_cb.clear();
    stat_mb.clear();
  }

  int tie_po_to_select() {
    int err = PostOffice::get_notify_socket(&po_sock);
    if (err != 0) return err;
    err = m_pSelector->add_read_notify(po_sock, &FrameRep::call_po_dispatch, this);
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, ServiceText::SVC_ADD_SELECTOR << err);
      po_sock = SYS_INVALID_SOCKET;
    }
    return err;
  }
  void untie_po_to_select() {
    if (po_sock == SYS_INVALID_SOCKET) return;
    m_pSelector->remove_read_notify(po_sock);
    po_sock = SYS_INVALID_SOCKET;
  }

  static void call_po_dispatch(sys_socket_t sock, sys_time_t, void* closure) {
    FrameRep* self = static_cast<FrameRep*>(closure);
    const int err = PostOffice::dispatch(0);
    if (err == 0) return;
    VORN_LOG(VORN_LOG_ERROR, ServiceText::SVC_DISPATCH_ERROR << err);
    self->m_pSelector->remove_read_notify(sock);
    self->po_sock = SYS_INVALID_SOCKET;
    // Nobody drains the bus for this service any more: without its
    // subscriptions the bus answers senders at once instead of queueing
    // their requests without end.
    self->drop_subscriptions();
    VORN_LOG(VORN_LOG_ERROR, ServiceText::SVC_BUS_DROPPED);
  }

  void on_stats_msg(const std::string& from, const std::string& subj, const std::string& body) {
    svc::on_stats_msg(from, subj, body, stat_file);
  }
  void on_terminate_msg(const std::string& from, const std::string& subj, const std::string& body) {
    VORN_LOG(VORN_LOG_INFO, app_name << ServiceText::SVC_TERM_MSG << from);
    service->on_terminate(from, subj, body);
    terminate_msg_to = from;
    terminate_msg_subj = subj;
  }
  void on_config_msg(const std::string& from, const std::string& subj, const std::string& body) {
    namespace T = ServiceText;
    if (subj != "CONFIG.REOPEN") {
      VORN_LOG(VORN_LOG_ERROR, T::SVC_BAD_CONFIG << from << T::SVC_S << subj << T::SVC_B << body);
      return;
    }
    VORN_LOG(VORN_LOG_INFO, T::SVC_REQ_FROM << from << T::SVC_REOPEN_CONFIG);
    static_cast<Derived*>(this)->read_config_files();
    VORN_LOG(VORN_LOG_INFO, T::SVC_CONFIG_REOPENED);
    service->on_config_change();
  }
  void on_stats(sys_time_t ctime, int, void*) { StatsManager::print_stats(ctime); }
  void on_print_stats_cb(std::ostream& os, sys_time_t ctime, int delta) {
    service->on_print_stats(os, ctime, delta);
  }
  void on_clear_stats_cb(sys_time_t ctime) { service->on_clear_stats(ctime); }

  Svc* service;
  std::string app_name;
  std::string stat_file;
  // The configuration files the last reading pass could read.
  std::set<std::string> config_files_read;
  std::string terminate_msg_to;
  std::string terminate_msg_subj;
  const char* stats_help = ServiceText::SVC_STATS_HELP_2;
  sys_socket_t po_sock;
  unsigned int num_inits;
  Loop* m_pSelector;
  typename Loop::template Timer<FrameRep> stat_timer;
  PostOffice::MailBox stat_mb;
  PostOffice::MailBox term_mb;
  PostOffice::MailBox config_mb;
  StatsManager::StatCB<FrameRep> stat_cb;

 private:
  static bool step(int err, const char* prefix, SetCode set_code) {
    if (set_code != nullptr) set_code(err);
    if (err != 0) log_verify_failure(prefix, err);
    return err == 0;
  }
};

}  // namespace svc
}  // namespace vorn
