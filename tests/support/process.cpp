/*
 * Starts, waits for and stops child programs, and runs shell command lines. Spawn builds argv and
 * a merged environment before forking, then execs; StopProcess relies on WaitExit's polling to
 * reap the child.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

extern char** environ;

namespace testsupport {

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int fdForChild) {
  // The first of two entries of one name is the one read: replace, do not add.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // Names are compared on the text before '=', so an extra "HOME=/x" drops the inherited HOME
    // entry; the extras are added at the end.
    for (const std::string& x : extra) replaced = replaced || nameOf(x) == nameOf(*e);
    if (!replaced) env.emplace_back(*e);
  }
  for (const std::string& x : extra) env.push_back(x);
  // Everything the child needs is built before the fork.
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl ran, no death signal would ever come; a changed parent pid
  // shows that, and the child exits 127.
  if (::getppid() != parent) ::_exit(127);
  // dup2 clears close-on-exec on 3, so the descriptor survives execve.
  if (fdForChild >= 0) ::dup2(fdForChild, 3);
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
  }
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // A child killed by SIGKILL (9) reports 137, as a shell would.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string CommandOutput(const std::string& commandLine, int* status) {
  // The sbin folders are appended, so the test's own PATH entries are found first.
  const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + commandLine;
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int raw = ::pclose(p);
  // A command ended by a signal also reports -1.
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

void StopProcess(pid_t pid) {
  // kill with 0 or -1 would signal a whole process group or every process, hence the guard.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!WaitExit(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace testsupport
