// Test support: the trace starts once per process, so every scenario runs in a child process of
// its own, with the trace variable set as the case needs and its output captured in files.
#ifndef TAMRISK_TESTING_TRACE_TEST_SUPPORT_H
#define TAMRISK_TESTING_TRACE_TEST_SUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tracetest {

inline constexpr const char* kVariable = "TAMRISK_TEST_TRACE";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

struct Traced {
  int status = -1;  // the child's exit status, -1 when it did not exit normally
  pid_t pid = 0;
  std::string dir;  // a fresh directory for the child's files
  std::string out;  // what it wrote to standard output
  std::string err;  // ... and to standard error
  std::string file(const std::string& leaf) const { return readFile(dir + "/" + leaf); }
};

// Runs body in a child process with the trace variable set to spec (unset when spec is null); "@"
// in spec stands for the child's directory. The child ends through exit(0), so the trace is closed
// by its exit handler as in a real process.
inline Traced runTraced(const char* spec, const std::function<void()>& body) {
  Traced result;
  std::string pattern = std::string(testing::TempDir()) + "tamrisk_trace_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  EXPECT_NE(mkdtemp(buffer.data()), nullptr);
  result.dir = buffer.data();

  std::string value;
  if (spec != nullptr) {
    for (const char* p = spec; *p; ++p) {
      if (*p == '@')
        value += result.dir;
      else
        value += *p;
    }
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (spec != nullptr)
      setenv(kVariable, value.c_str(), 1);
    else
      unsetenv(kVariable);
    if (!freopen((result.dir + "/.stdout").c_str(), "w", stdout) ||
        !freopen((result.dir + "/.stderr").c_str(), "w", stderr)) {
      _exit(99);
    }
    body();
    exit(0);
  }
  result.pid = pid;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = result.file(".stdout");
  result.err = result.file(".stderr");
  return result;
}

}  // namespace tracetest

#endif
