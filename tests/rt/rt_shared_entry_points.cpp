// Built against the shared library alone: the publisher's installed helper
// classes, the reconnecting client and the watch list, must be usable by
// applications.
#include <vorn/RT_KeyWatchList.h>
#include <vorn/Selector.h>
#include <vorn/TcpClient.h>

#include <sstream>

namespace {
struct Listener : vorn::TcpClientListener {
  void on_connected() override {}
  void on_disconnected() override {}
  void on_recv(const char*, size_t) override {}
};
}  // namespace

int main() {
  vorn::RT_KeyWatchList wl;
  if (!wl.insert_req(7, "KEY", 3)) return 1;
  wl.remove_req(7);
  if (!wl.insert_wl(7, "KEY", 3)) return 2;
  int n = 0;
  if (wl.lookup("KEY", 3, &n) == nullptr || n != 1) return 3;
  std::ostringstream os;
  os << wl;
  if (os.str().find("KEY") == std::string::npos) return 4;

  vorn::Selector selector(true);
  vorn::TcpClient client(&selector);
  Listener listener;
  bool did_work = true;
  client.iter(&did_work);
  if (did_work || client.get_state() != vorn::TCP_CLIENT_STATE_READY) return 5;
  if (client.send("x", 1) == vorn::RT_NO_ERROR) return 6;
  (void)listener;
  return 0;
}
