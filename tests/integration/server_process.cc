#include "integration/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testing/poll.h"

#ifndef KORVALD_BINARY
#error "KORVALD_BINARY must name the server binary"
#endif

namespace korvald::testing {

namespace {

// The first port the kernel hands out to outgoing connections: a listening port below it is
// never taken by some test's client socket between the pick and the server's bind.
int EphemeralLow() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

// Reserves `port` for this process among every process on the machine that calls FreePort:
// an abstract unix socket named after it, closed by the kernel when the process ends.
bool Reserve(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "korvald-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open for the life of the process
}

bool CanListen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the server binds
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // Ports from 20000 up to the ephemeral range, from a start that differs between processes.
  constexpr int kFirst = 20000;
  const int span = std::max(EphemeralLow() - kFirst, 1000);
  static int next = static_cast<int>(static_cast<int64_t>(::getpid()) * 7919 % span);
  for (int tries = 0; tries < span; ++tries) {
    const int port = kFirst + next;
    next = (next + 1) % span;
    if (Reserve(port) && CanListen(port)) return port;
  }
  ADD_FAILURE() << "no free port between " << kFirst << " and " << kFirst + span;
  return 0;
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool WaitPortAccepts(int port, std::chrono::milliseconds timeout) {
  return PollUntil([port] { return PortAccepts(port); }, timeout, std::chrono::milliseconds(20));
}

ServerProcess::ServerProcess(const std::filesystem::path& main_folder,
                             const std::vector<std::string>& args, const std::string& output_name,
                             std::optional<UserT> as) {
  out_path_ = main_folder / output_name;
  // Emptied before the fork: a server started again in the same folder must not be taken to
  // have printed what the one before it did.
  const int fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (fd < 0 || ::chdir(main_folder.c_str()) != 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) {
      ::_exit(126);
    }
    std::vector<char*> argv;
    std::string bin = KORVALD_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  if (fd >= 0) ::close(fd);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // The test's folder goes with it: a failed test shows what the server printed (its log lines
  // and any sanitizer report) before it is lost.
  if (::testing::Test::HasFailure()) {
    std::cerr << "--- output of korvald (pid " << pid_ << ", "
              << (status_ ? "exit status " + std::to_string(*status_) : std::string("killed"))
              << ") in " << out_path_.string() << ":\n"
              << Output() << "--- end of korvald output\n";
  }
}

std::string ServerProcess::Output() const {
  std::ifstream in(out_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::Reap() {
  if (status_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool ServerProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  bool found = false;
  // Output first, then the end: what a process printed before it ended is still found.
  PollUntil(
      [&] {
        bool ended = Reap();
        found = Output().find(text) != std::string::npos;
        return found || ended;
      },
      timeout, std::chrono::milliseconds(20));
  return found;
}

void ServerProcess::Signal(int signo) {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  PollUntil([this] { return Reap(); }, timeout, std::chrono::milliseconds(20));
  return status_;
}

int RunToEnd(const std::filesystem::path& main_folder, const std::vector<std::string>& args,
             std::string* output) {
  ServerProcess p(main_folder, args);
  auto st = p.Wait(std::chrono::seconds(30));
  if (output) *output = p.Output();
  return st.value_or(-1);
}

}  // namespace korvald::testing
