// The host-local message bus. Processes on one host address each other by
// process id and application name ("<pid>:<app>", either part may be "*")
// and exchange short subject/body text messages, each one UDP datagram to a
// multicast group joined on the loopback interface with time-to-live 0. The
// logger listens for its "LOGGER." commands here; services listen for their
// control subjects. Every operation is static and serialised on the
// framework's recursive lock vorn_global_lock_r.
#pragma once

#include <vorn/Export.h>

#include <string>

namespace vorn {

class QRVQD_API PostOffice {
 public:
  static const unsigned INVALID_SUBSCRIPTION_ID = 0xFFFFFFFF;

  // sub_id, sender address ("<pid>:<app>"), upper-cased subject, body, closure.
  typedef void (*MessageCB)(unsigned sub_id, const std::string& from, const std::string& subj,
                            const std::string& body, void* closure);

  PostOffice() = delete;

  // Group address and port (host order) for the next opening of the bus
  // socket; an open bus is reopened on them at once.
  static int set_listen_address(unsigned mcast_ip, unsigned short port);
  // The address the bus socket was last opened on (0 and 0 before).
  static void get_listen_address(unsigned* ip, unsigned short* port);
  // This process's name on the bus, stored lower-cased.
  static int set_application_name(const std::string& app_name);
  // Switches the answers to "_HELP", "_HEARTBEAT" and other '_' subjects.
  static int set_internal_message_handing(bool enable);
  // Runs the deliveries waiting for non-thread-safe subscriptions and drains
  // the notification socket; never waits.
  static int dispatch(int max_wait_time_in_ms);
  // A socket that becomes readable whenever deliveries wait for dispatch().
  static int get_notify_socket(int* sock);
  // Stops the bus for the rest of the process; always 0.
  static int shutdown();
  static int unsubscribe(unsigned subscription_id);
  // Sends subject and body to "<pid>:<app>"; an empty `to` is this process.
  static int post(const std::string& to, const std::string& subject, const std::string& body);
  // Posts "%REPLY.ACK." + org_subj back to the sender of a message.
  static int reply(const std::string& to, const std::string& org_subj, const std::string& body);
  // mtsafe: deliveries may run off the reader thread, at once; otherwise
  // they wait for dispatch(). sends_reply false: the bus answers each
  // delivered message with "%REPLY.NAK.".
  static int subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                       void* closure, unsigned* subscription_id, bool sends_reply, bool mtsafe);
  // The bus lock, recursive; take it before the logger's lock, never after.
  static void lock();
  static void unlock();

  static int listen_port;
  static int listen_mcast_ip;

  class QRVQD_API MessageVirtualCB {
   public:
    virtual void onMessage(const std::string& from, const std::string& subj,
                           const std::string& body) = 0;
    virtual ~MessageVirtualCB() {}
  };

  template <class ObjectPtr, class MemFunPtr>
  class MsgMemberFunction : public MessageVirtualCB {
   public:
    MsgMemberFunction(const ObjectPtr& obj, MemFunPtr fn) : pObject(obj), pFunction(fn) {}
    void onMessage(const std::string& from, const std::string& subj,
                   const std::string& body) override {
      if (pObject != nullptr && pFunction != nullptr) ((*pObject).*pFunction)(from, subj, body);
    }
    ~MsgMemberFunction() override {}

   private:
    ObjectPtr pObject;
    MemFunPtr pFunction;
  };

  // Holds one subscription bound to a member function. A mailbox subscribed
  // with mtsafe must outlive any delivery already under way.
  class QRVQD_API MailBox {
   public:
    explicit MailBox() : sub_id(INVALID_SUBSCRIPTION_ID), cb(nullptr) {}
    ~MailBox() { clear(); }

    void clear();

    template <class ObjectPtr, class ClassName>
    int subscribe(const std::string& subj, const std::string& help_string, const ObjectPtr& pObject,
                  void (ClassName::*pFunction)(const std::string&, const std::string&,
                                               const std::string&),
                  bool sends_reply, bool mtsafe) {
      clear();
      typedef void (ClassName::*Fn)(const std::string&, const std::string&, const std::string&);
      cb = new MsgMemberFunction<ObjectPtr, Fn>(pObject, pFunction);
      unsigned id = INVALID_SUBSCRIPTION_ID;
      const int rc = PostOffice::subscribe(subj, help_string, &MailBox::on_message, this, &id,
                                           sends_reply, mtsafe);
      if (rc != 0) {
        delete cb;
        cb = nullptr;
        return rc;
      }
      sub_id = id;
      return 0;
    }

   private:
    MailBox(const MailBox&);
    MailBox& operator=(const MailBox&);

    static void on_message(unsigned sub_id, const std::string& from, const std::string& subj,
                           const std::string& body, void* closure);

    unsigned sub_id;
    MessageVirtualCB* cb;
  };
};

}  // namespace vorn

// Runs vorn::PostOffice::shutdown.
extern "C" QRVQD_API int vorn_shutdown_postoffice();
