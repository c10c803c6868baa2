/*
 * Starts a child process with piped stdout and stderr, collects what it writes and reaps it. The
 * constructor forks and execs; Drain, Wait and WaitForOutput poll both pipes into out_ and err_,
 * and once Wait has stored status_ the child is no longer signalled or killed. RunProgram wraps
 * this into a run with a time limit, and MakeTempDir gives tests a fresh directory.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tallywick::testsupport {

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Build the environment before forking: only async-signal-safe calls after.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    // An empty value removes the variable from the child's environment instead of setting it
    // empty.
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envp and args point into env_strings and argv, which stay alive until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The dup2 copies lack O_CLOEXEC, so fds 1 and 2 survive execve while the original pipe ends
    // close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Signals the test runner ignores or blocks must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // execve does not search PATH, so argv[0] must be a path; on failure the child exits 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent closes the write ends so reads reach end-of-file once the child exits.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Subprocess::~Subprocess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Subprocess::Signal(int sig) {
  // Skipped once the child is reaped, as its pid may be reused.
  if (!status_) kill(pid_, sig);
}

void Subprocess::Drain(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; i++) {
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
    }
  }
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal death gives the negative signal number, e.g. -9 for SIGKILL.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Draining while waiting keeps a child that writes much from blocking on a full pipe.
    Drain(20);
  }
  for (int i = 0; i < 50; i++) Drain(0);  // what was left in the pipes
  return status_;
}

bool Subprocess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    Drain(20);
  }
  return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
}

std::string Subprocess::out() {
  Drain(0);
  return out_;
}

std::string Subprocess::err() {
  Drain(0);
  return err_;
}

RunResult RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> env,
              std::chrono::milliseconds limit) {
  Subprocess p(std::move(argv), std::move(env));
  RunResult r;
  auto st = p.Wait(limit);
  // -1000 marks a timeout; the destructor then kills and reaps the child.
  r.status = st ? *st : -1000;
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place and creates the directory.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

}  // namespace tallywick::testsupport
