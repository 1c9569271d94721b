// Helper program started by the process tests: reports what it received.
//
//   child_probe [--mark N,M,...] [--exename] [--exit CODE] [other args...]
//
// Writes "mark N" to each descriptor N, then to descriptor 1 one line per
// fact: arg0=, arg=, cwd=, fd=, env=, and with --exename the executable's
// path as the framework sees it.
#include <vorn/sys/process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  int exit_code = 0;
  bool exename = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mark") && i + 1 < argc) {
      std::string list = argv[++i];
      size_t pos = 0;
      while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        int fd = std::atoi(list.substr(pos, comma - pos).c_str());
        std::string line = "mark " + std::to_string(fd) + "\n";
        if (write(fd, line.data(), line.size()) < 0) {
        }
        pos = comma + 1;
      }
    } else if (!std::strcmp(argv[i], "--exit") && i + 1 < argc) {
      exit_code = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--exename")) {
      exename = true;
    }
  }
  std::string out = "arg0=" + std::string(argv[0]) + "\n";
  for (int i = 1; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd))) out += "cwd=" + std::string(cwd) + "\n";
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      out += "fd=" + std::string(e->d_name) + "\n";
    }
    closedir(d);
  }
  for (char** e = environ; *e; ++e) out += "env=" + std::string(*e) + "\n";
  if (exename) out += "exename=" + vorn::sys_getexename() + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return exit_code;
}
