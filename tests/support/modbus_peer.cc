/*
 * Runs a python3 script, plus extra arguments, as a child process and talks to it over two pipes:
 * command lines go to its stdin and replies come back one line at a time from its stdout. The
 * constructor waits for a "port N" line and records a start error if one does not arrive. Command
 * sends one line and succeeds only if the reply is "ok". The destructor closes the child's stdin,
 * waits for it to exit, then kills it.
 */
#include "support/modbus_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tallywick::testsupport {

PymodbusPeer::PymodbusPeer(const std::string& script, const std::vector<std::string>& extra) {
  int in[2], out[2];
  // dup2 gives descriptors 0 and 1 no close-on-exec flag, so the child still receives its ends.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    start_error_ = "pipe failed";
    return;
  }
  std::string python = "/usr/bin/python3";
  std::vector<char*> args = {python.data(), const_cast<char*>(script.c_str())};
  for (const std::string& a : extra) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // A parent that blocks signals would otherwise pass that mask through execv to python.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  if (pid_ < 0) {
    start_error_ = "fork failed";
    return;
  }
  std::string line = readLine();
  // An empty line, from a timeout or end of file, also fails here.
  if (line.rfind("port ", 0) != 0) {
    start_error_ = "the pymodbus peer did not start (is python3-pymodbus installed?): " + line;
    return;
  }
  port_ = std::stoi(line.substr(5));
}

PymodbusPeer::~PymodbusPeer() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (pid_ > 0) {
    // It exits when its input closes; make sure it does not linger if not.
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string PymodbusPeer::readLine() {
  for (;;) {
    // Bytes after the newline stay buffered for the next call.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 30'000);  // a bound for a broken peer, not a timing check
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    char buf[256];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(got));
  }
}

bool PymodbusPeer::Command(const std::string& line) {
  std::string text = line + "\n";
  if (::write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  return readLine() == "ok";
}

}  // namespace tallywick::testsupport
