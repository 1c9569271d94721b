// Fuzzes the reading of directory answers and platform files into the
// directory records: any bytes must read without a crash, and whatever a
// record holds afterwards must write as JSON that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <vorn/JsonStreams.h>
#include <vorn/Logger.h>
#include <vorn/api/directory.h>

namespace {

template <class T>
void check(const uint8_t* data, size_t size, T record, T fresh) {
  vorn::JsonMemoryReader r(data, size);
  r >> static_cast<vorn::JsonSerializable&>(record);
  const std::string once = vorn::to_json_string(static_cast<const vorn::JsonSerializable&>(record));
  vorn::JsonMemoryReader again(once.data(), once.size());
  again >> static_cast<vorn::JsonSerializable&>(fresh);
  if (again.error()) std::abort();
  if (vorn::to_json_string(static_cast<const vorn::JsonSerializable&>(fresh)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  check(data, size, vorn::QrvaService("svc"), vorn::QrvaService("svc"));
  check(data, size, vorn::QrvaServiceDeployment(), vorn::QrvaServiceDeployment());
  check(data, size, vorn::QrvaLabel("l"), vorn::QrvaLabel("l"));
  check(data, size, vorn::QrvaVersionSet(""), vorn::QrvaVersionSet(""));
  check(data, size, vorn::QrvaMachine("m"), vorn::QrvaMachine("m"));
  check(data, size, vorn::QrvaPlatformConfig(), vorn::QrvaPlatformConfig());

  vorn::QrvaServiceRegistrationList list;
  vorn::JsonMemoryReader lr(data, size);
  lr >> list;
  for (const auto& reg : list.get())
    if (reg.port() == 0) std::abort();
  return 0;
}
