// Fuzzes the configuration file parser and the %NAME% expansion: any bytes
// must parse without a crash into parameters that each hold at least one
// value and that the name order lists exactly once, and expansion must end.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <vorn/ConfigFile.h>
#include <vorn/Logger.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  vorn::ConfigFile cfg;
  if (cfg.read(in, false, false) != 0) std::abort();
  if (cfg.params.size() != cfg.m_param_names.size()) std::abort();
  for (auto it = cfg.keys_begin(); it != cfg.keys_end(); ++it) {
    auto found = cfg.params.find(*it);
    if (found == cfg.params.end() || found->second.empty()) std::abort();
    for (const std::string& v : found->second)
      if (v.find('"') != std::string::npos || v.find('\n') != std::string::npos) std::abort();
  }
  vorn::ConfigFile copy = cfg;
  copy.expand_variables();
  if (copy.m_param_names != cfg.m_param_names) std::abort();
  std::ostringstream dump;
  dump << copy;
  return 0;
}
