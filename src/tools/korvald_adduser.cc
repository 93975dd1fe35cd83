// korvald-adduser: writes the legacy account file "db.udl" holding one account with every
// permission flag, for the server to import at its next start (the first administrator of a
// fresh main folder).
//
//   korvald-adduser <main folder> <login>
//
// The password comes from the environment variable KORVALD_ADDUSER_PASSWORD when it is set;
// else, when standard input is a terminal, it is asked for there twice without echo (the prompts
// go to standard error), and two different answers write nothing; else it is the first line of
// standard input. Never from the command line, and it is never printed. The login is stored in
// lower case. The file is created with mode 0600 and an existing "db.udl" is left alone (status
// 1), and so is a main folder whose account store already holds the login: the tool says so and
// changes nothing (the server's import never changes a stored account either; change a password
// over a client). Run as root, it gives the file to the owner of the main folder (the service
// account that runs the server there), which must read it and then delete it. The records' pass
// phrase is drawn at random for each file. Exit status: 0 on success, 1 on any failure, 2 for
// wrong arguments.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "project/project.h"
#include "users/legacy_udl.h"
#include "users/user.h"

namespace {

constexpr const char* kPasswordEnv = "KORVALD_ADDUSER_PASSWORD";

std::string RandomPhrase() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
  return out;
}

// The terminal's settings while echo is off, put back at the end and on a signal.
struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;

void RestoreEcho() {
  if (g_echo_off) {
    // Nothing typed meanwhile is dropped here: the next prompt drops what was typed ahead of it.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_echo_off = 0;
  }
}

void OnSignal(int sig) {
  RestoreEcho();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line read from the terminal without echo, after `prompt` on standard error. The echo goes
// off, and what was typed ahead is dropped, before the prompt shows: a line typed once the prompt
// is there is the answer, however soon it comes.
std::optional<std::string> AskWithoutEcho(const char* prompt) {
  struct termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  g_echo_off = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  RestoreEcho();
  if (!got) return std::nullopt;
  return line;
}

// The password, asked for twice on the terminal; none when the answers differ or input ends.
std::optional<std::string> AskTwice(const std::string& login) {
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return std::nullopt;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, OnSignal);
  const std::string prompt = "password for \"" + login + "\": ";
  auto first = AskWithoutEcho(prompt.c_str());
  if (!first) return std::nullopt;
  auto second = AskWithoutEcho("the same password again: ");
  if (!second || *second != *first) {
    OPENSSL_cleanse(first->data(), first->size());
    if (second) {
      OPENSSL_cleanse(second->data(), second->size());
      std::fprintf(stderr, "korvald-adduser: the two passwords differ; nothing written\n");
    }
    return std::nullopt;
  }
  OPENSSL_cleanse(second->data(), second->size());
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvald;
  if (argc != 3 || std::string(argv[2]).empty()) {
    std::fprintf(stderr,
                 "usage: korvald-adduser <main folder> <login>\n"
                 "  the password is read from $%s or the first line of standard input\n",
                 kPasswordEnv);
    return 2;
  }
  std::string folder = argv[1];
  const std::string login = users::LowerLogin(argv[2]);
  // A stored account is never changed by an import: say so before asking for anything.
  auto stored = project::UdlHoldsDocument(folder, std::to_string(users::HashLoginOf(login)));
  if (!stored) {
    std::fprintf(stderr, "korvald-adduser: %s\n", stored.error().Message().c_str());
    return 1;
  }
  if (*stored) {
    std::fprintf(stderr,
                 "korvald-adduser: the login \"%s\" exists in %s: nothing changed (change its "
                 "password over a client, as an account allowed to change accounts)\n",
                 login.c_str(), folder.c_str());
    return 1;
  }
  std::string password;
  if (const char* env = std::getenv(kPasswordEnv)) {
    password = env;
  } else if (::isatty(STDIN_FILENO)) {
    auto asked = AskTwice(login);
    if (!asked) return 1;
    password = std::move(*asked);
  } else if (!std::getline(std::cin, password)) {
    std::fprintf(stderr, "korvald-adduser: no password on standard input\n");
    return 1;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();

  users::UserT u;
  u.ID = 1;
  u.Login = login;
  u.Name = u.Login;
  u.Salt = users::NewSalt();
  u.Password = users::PasswordHash(password, u.Salt);
  users::PermissionT& p = u.Permission;
  for (bool* f : {&p.UrlGet, &p.UrlSet, &p.CreateUser, &p.DeleteUser, &p.CreateSeries,
                  &p.DeleteSeries, &p.CreateBase, &p.DeleteBase, &p.CreateTask, &p.DeleteTask,
                  &p.CreateBackup, &p.ControlBackup, &p.DeleteBackup}) {
    *f = true;
  }
  std::string phrase = RandomPhrase();
  if (phrase.empty()) {
    std::fprintf(stderr, "korvald-adduser: the random source failed\n");
    return 1;
  }
  std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") +
                     std::string(users::legacy::kFileName);
  std::optional<users::legacy::FileOwnerT> owner;
  if (::geteuid() == 0) {
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) {
      std::fprintf(stderr, "korvald-adduser: %s: %s\n", folder.c_str(), std::strerror(errno));
      return 1;
    }
    owner = users::legacy::FileOwnerT{st.st_uid, st.st_gid};
  }
  if (auto st = users::legacy::WriteFile(path, 2, {u}, phrase, owner ? &*owner : nullptr); !st) {
    std::fprintf(stderr, "korvald-adduser: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("wrote %s with the account \"%s\"\n", path.c_str(), u.Login.c_str());
  return 0;
}
