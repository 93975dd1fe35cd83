// The first-administrator tool as an operator runs it: on a terminal, from a pipe, and on a main
// folder whose store already holds the login; and what the server's import makes of its file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "integration/server_setup.h"
#include "integration/tcp_client.h"
#include "testing/test_dir.h"
#include "users/legacy_udl.h"
#include "users/user.h"

namespace korvald::testing {
namespace {

namespace fs = std::filesystem;

// The tool run on a terminal of its own (no KORVALD_ADDUSER_PASSWORD): what it prints there, and
// what the test types.
class TerminalRun {
 public:
  TerminalRun(const fs::path& folder, const std::string& login) {
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::unsetenv("KORVALD_ADDUSER_PASSWORD");
      ::execl(KORVALD_ADDUSER, KORVALD_ADDUSER, folder.c_str(), login.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads the terminal until it shows `text` (true) or 10 s pass or the tool ends (false).
  bool WaitFor(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(text, from_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !ReadSome()) return false;
    }
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }
  void Type(const std::string& line) { (void)!::write(fd_, line.data(), line.size()); }
  // Reads to the end and returns the tool's exit status (-1 when it does not end in 10 s: it is
  // then killed).
  int Wait() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && ReadSome()) {
    }
    int st = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) break;
      if (got < 0 || std::chrono::steady_clock::now() > end) return -1;  // the destructor kills
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return *status_;
  }
  const std::string& Seen() const { return seen_; }

 private:
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return true;
    char buf[256];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;  // the tool has ended (EIO once the terminal's other side closed)
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string seen_;
  size_t from_ = 0;
};

// The tool given the password on a pipe; its status, and what it printed.
int RunTool(const fs::path& folder, const std::string& login, const std::string& password,
            std::string* output) {
  const std::string cmd = "printf '%s\\n' '" + password + "' | env -u KORVALD_ADDUSER_PASSWORD " +
                          KORVALD_ADDUSER + " " + folder.string() + " " + login + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  output->clear();
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output->append(buf, n);
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The tool on a terminal, typed `first` and then `second` at its two prompts: its exit status (-2
// when a prompt did not come), and all the terminal showed in `*seen`.
int TypeTwice(const fs::path& folder, const std::string& login, const std::string& first,
              const std::string& second, std::string* seen) {
  TerminalRun run(folder, login);
  const bool asked = run.WaitFor("password for \"" + users::LowerLogin(login) + "\": ");
  run.Type(first + "\n");
  const bool again = asked && run.WaitFor("again: ");
  run.Type(second + "\n");
  const int status = run.Wait();
  *seen = run.Seen();
  return asked && again ? status : -2;
}

// The tool printed no prompt and echoed the password as it was typed. On a terminal it asks
// without echo, twice, and writes nothing when the two differ.
TEST(AddUserToolTest, OnATerminalItAsksTwiceWithoutEcho) {
  std::string seen;
  {
    TestDir dir("adduser-differ");
    EXPECT_EQ(TypeTwice(dir.path(), "admin", "first1", "first2", &seen), 1) << seen;
    EXPECT_NE(seen.find("the two passwords differ"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("first"), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(dir / "db.udl"));
  }
  TestDir dir("adduser-terminal");
  const int port = FreePort();
  WriteTcpConfig(dir.path(), port);
  EXPECT_EQ(TypeTwice(dir.path(), "Admin", "s3cret", "s3cret", &seen), 0) << seen;
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
  // What was typed is the password.
  std::unique_ptr<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartServer(dir.path(), port, server));
  TcpClient c(port);
  EXPECT_FALSE(c.LogIn("admin", "s3cret").empty());
  StopServer(server);
}

// The tool said it wrote the account of a login the store already held; the server then deleted
// its file without a word, and the new password was refused. Both now say that the login exists
// and that nothing changed; the server names each account it imports or skips.
TEST(AddUserToolTest, AnExistingLoginChangesNothingAndBothSaySo) {
  TestDir dir("adduser-existing");
  const int port = FreePort();
  WriteTcpConfig(dir.path(), port);
  ASSERT_NO_FATAL_FAILURE(AddAdministrator(dir.path(), "admin", "first"));
  std::unique_ptr<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(StartServer(dir.path(), port, server));
  EXPECT_NE(server->Output().find("account \"admin\" imported"), std::string::npos)
      << server->Output();
  StopServer(server);

  std::string out;
  EXPECT_EQ(RunTool(dir.path(), "ADMIN", "second", &out), 1) << out;
  EXPECT_NE(out.find("the login \"admin\" exists"), std::string::npos) << out;
  EXPECT_NE(out.find("nothing changed"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir / "db.udl"));

  // A file from elsewhere (an older tool, a copy) with the stored login and a new one.
  auto account = [](const std::string& login, const std::string& password, uint64_t id) {
    users::UserT u;
    u.ID = id;
    u.Login = u.Name = login;
    u.Salt = users::NewSalt();
    u.Password = users::PasswordHash(password, u.Salt);
    return u;
  };
  ASSERT_TRUE(users::legacy::WriteFile((dir / "db.udl").string(), 3,
                                       {account("admin", "second", 1), account("op", "pw", 2)},
                                       "phrase"));
  ASSERT_NO_FATAL_FAILURE(StartServer(dir.path(), port, server));
  out = server->Output();
  EXPECT_NE(out.find("login \"admin\" exists: not imported, nothing of the stored account changed"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("account \"op\" imported"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir / "db.udl"));
  TcpClient first(port), second(port), op(port);
  EXPECT_FALSE(first.LogIn("admin", "first").empty());
  EXPECT_EQ(second.LogIn("admin", "second"), "");
  EXPECT_FALSE(op.LogIn("op", "pw").empty());
  StopServer(server);
}

}  // namespace
}  // namespace korvald::testing
