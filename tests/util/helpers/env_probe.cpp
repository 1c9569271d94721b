// Runs environment lookups given on the command line and prints one result
// per line, so tests can start it with an environment of their choosing
// (duplicate names, names differing in case) and a snapshot not yet taken.
//
//   get:NAME          the one-argument lookup, "<unset>" never printed
//   def:NAME:DEFAULT  the lookup with a default
//   int:NAME:DEFAULT  the integer lookup
//   set:NAME=VALUE    setenv in the live environment (not a lookup)
//   unset:NAME        unsetenv in the live environment
//   atexit:NAME       look NAME up once more while the program exits
#include <vorn/utils/environment.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_exit_lookup;

// Constructed before the library's own statics, so destroyed after them:
// its lookup runs once the environment snapshot is gone.
struct ExitProbe {
  ~ExitProbe() {
    if (g_exit_lookup.empty()) return;
    std::printf("exit:%s\n", vorn::getenv(g_exit_lookup.c_str(), "<none>").c_str());
    std::fflush(stdout);
  }
};
__attribute__((init_priority(101))) ExitProbe g_exit_probe;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const size_t colon = arg.find(':');
    const std::string op = arg.substr(0, colon);
    std::string rest = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
    const size_t colon2 = rest.find(':');
    const std::string name = rest.substr(0, colon2);
    const std::string extra = colon2 == std::string::npos ? std::string() : rest.substr(colon2 + 1);
    if (op == "get") {
      std::printf("%s\n", vorn::getenv(name.c_str()).c_str());
    } else if (op == "def") {
      std::printf("%s\n", vorn::getenv(name.c_str(), extra.c_str()).c_str());
    } else if (op == "defs") {
      std::printf("%s\n", vorn::getenv(name.c_str(), extra).c_str());
    } else if (op == "int") {
      std::printf("%d\n", vorn::getenv_int(name.c_str(), std::atoi(extra.c_str())));
    } else if (op == "set") {
      const size_t eq = rest.find('=');
      setenv(rest.substr(0, eq).c_str(), rest.substr(eq + 1).c_str(), 1);
    } else if (op == "unset") {
      unsetenv(name.c_str());
    } else if (op == "atexit") {
      g_exit_lookup = name;
    }
  }
  std::fflush(stdout);
  return 0;
}
