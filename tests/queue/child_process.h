// Starting the programs under test: run to completion with captured output, or start in the
// background and kill.
#ifndef TAMRISK_TESTS_QUEUE_CHILD_PROCESS_H
#define TAMRISK_TESTS_QUEUE_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamrisk::queue::testing {

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int statusOf(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Starts argv[0] with standard output and error going to the given files (or inherited when
// empty). Returns the child's pid.
inline pid_t start(const std::vector<std::string>& args, const std::string& outPath = "",
                   const std::string& errPath = "") {
  pid_t pid = fork();
  if (pid == 0) {
    if (!outPath.empty()) {
      int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
    }
    if (!errPath.empty()) {
      int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

inline int waitFor(pid_t pid) {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return statusOf(wstatus);
}

// Runs to completion; `scratch` is a directory for the captured output.
inline Finished run(const std::vector<std::string>& args, const std::string& scratch) {
  static int serial = 0;
  std::string base = scratch + "/run" + std::to_string(++serial);
  Finished f;
  f.status = waitFor(start(args, base + ".out", base + ".err"));
  f.out = slurp(base + ".out");
  f.err = slurp(base + ".err");
  return f;
}

}  // namespace tamrisk::queue::testing

#endif
