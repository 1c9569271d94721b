// A record publisher inside a first-generation service, as a process of its
// own (one service per process): the path cost the publisher announces comes
// from the service's configuration. Command line: the router's address, the
// base cost the application sets ("-" for none), then the service's own
// arguments. Exit status 0 when connect and listen succeeded.
#include <vorn/RT_Publisher.h>
#include <vorn/Service.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
class Quiet : public vorn::RT_Publisher {
 public:
  int handle_request(const vorn::RT_Request&, bool*) override { return 0; }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<char*> service_args{argv[0]};
  for (int i = 3; i < argc; ++i) service_args.push_back(argv[i]);
  vorn::Service service(argv[0], static_cast<int>(service_args.size()), service_args.data(), true,
                        nullptr);
  Quiet pub;
  pub.set_connection_info(argv[1], "PRICES", vorn::RT_Publisher::INTERACTIVE);
  if (std::strcmp(argv[2], "-") != 0)
    pub.set_base_cost(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  if (pub.connect() != 0) return 3;
  bool complete = false;
  const int rc = pub.listen(5, &complete);
  pub.reply_cancel("DONE", 0, &complete);
  pub.disconnect();
  return rc == 0 ? 0 : 4;
}
