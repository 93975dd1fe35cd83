// Runs the real korvald binary in a fresh main folder, as an operator would, and watches its
// standard output. Used by the integration tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvald::testing {

// A TCP port on the loopback that was free a moment ago, below the range the kernel gives
// outgoing connections, and handed to no other live process that calls this (tests of other
// checkouts included) while this process runs.
int FreePort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);
// Polls PortAccepts until it holds or the time-out passes.
bool WaitPortAccepts(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

class ServerProcess {
 public:
  // A user to run the binary as: its uid and gid, without supplementary groups.
  struct UserT {
    uid_t uid;
    gid_t gid;
  };
  // Starts the binary with args, its working folder `main_folder`, output to the file
  // `output_name` there (another name for a second process in the same folder); with `as`, as
  // that user (the test must run as root).
  ServerProcess(const std::filesystem::path& main_folder, const std::vector<std::string>& args,
                const std::string& output_name = "korvald.out",
                std::optional<UserT> as = std::nullopt);
  // Kills the process if it still runs. When the current test has failed, prints everything the
  // process printed (to standard error), since its folder is removed with the test.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard output holds `text`; false after the time-out or when the process ended
  // without printing it.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything printed so far (standard output and standard error).
  std::string Output() const;
  void Signal(int signo);
  // Waits for the process to end; its exit status, or nullopt after the time-out (or a death by
  // signal, reported as 128 + signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  bool Reap();  // true once the process has ended (status_ set)

  std::filesystem::path out_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs the binary to its end (for options that end it at once) and returns its status.
int RunToEnd(const std::filesystem::path& main_folder, const std::vector<std::string>& args,
             std::string* output);

}  // namespace korvald::testing
