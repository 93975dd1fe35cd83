// korvald: the archive server's entry point. Starts the server in the working folder (the main
// folder), serves until SIGINT, SIGTERM or SIGHUP, then shuts down in order.
//
// Exit statuses: 0 after a signal and a normal shutdown, or after -h; 1 when another server holds
// the main folder, or when the log folder, the configuration, the catalogue store, the user
// accounts, the tasks, the schedules or the base registry cannot be set up; 2 for an unknown or
// malformed option; 3 when the TCP listener cannot open its address and port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Config/thread_count.h"
#include "Velkorn/Util/free_memory.h"
#include "Velkorn/base_watch.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/repair.h"
#include "Velkorn/state_info/state_info.h"
#include "Velkorn/work_checker/work_checker.h"
#include "cust_error/catalogue.h"
#include "options.h"
#include "project/project.h"
#include "replication/replication.h"
#include "service/hooks.h"
#include "service/instance_lock.h"
#include "service/runtime.h"
#include "startup.h"
#include "tasks/run_keeper.h"
#include "tasks/tasks.h"
#include "tcp_clien_api/engine_registry.h"
#include "tcp_clien_api/tcp_api.h"
#include "users/users.h"
#include "web_client_api/web_api.h"

namespace {

#ifndef KORVALD_VERSION
#error "KORVALD_VERSION must give the version (the project version in CMakeLists.txt)"
#endif
constexpr const char* kVersion = KORVALD_VERSION;

// Signals reach the main thread through a pipe that holds at most the first signal; later ones
// are dropped, so a second signal during shutdown is not acted on.
int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_signals_seen{0};

void OnSignal(int signo) {
  if (g_signals_seen.fetch_add(1) != 0) return;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
}

bool SubscribeSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0 &&
         ::sigaction(SIGHUP, &sa, nullptr) == 0;
}

int WaitSignal() {
  unsigned char b = 0;
  for (;;) {
    // The wait is a poll, the read only takes the byte: ThreadSanitizer runs a handler at once
    // only inside calls it knows to block (poll is one), and holds it back inside any other until
    // that call returns, which a read of this pipe with SA_RESTART never would.
    pollfd ready{g_signal_pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the pipe broke: treat as a request to stop
  }
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    default:
      return "terminated";
  }
}

void WriteStdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvald;
  // No socket may ever end the process through a write to a closed peer.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP stay blocked until their handler is in place (step 14): one that
  // comes earlier, even just after the start line, waits and then stops the server in order
  // instead of killing it. The threads started before then keep them blocked. SIGHUP (a closed
  // terminal, or an operator who expects a log reopen: the log needs none, each line opens the
  // day's file) stops the server as SIGTERM does.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // 1. Memory baseline of the state summary, and an allocator that hands back what is freed.
  util::LimitHeapRetention();
  state_info::TakeMemoryBaseline();
  // 2. Banner.
  WriteStdout(std::string("ОРВЕК Сервер архивирования. Версия:") + kVersion + "\n");

  // 3. Options.
  const std::string main_path = "./";
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = ParseOptions(args, main_path);
  if (parsed.kind == ParseOutcome::Kind::kHelp) {
    WriteStdout(parsed.message);
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::kError) {
    std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
    return 2;
  }
  const Options& opts = parsed.options;

  // 4. Debug settings.
  DebugSettings dbg = DeriveDebug(opts.debug);
  logger::DebugMode = dbg.mode;
  logger::DebugLevel = dbg.level;
  logger::DebugWrite = dbg.write;

  // 5. Log folder.
  std::string log_path = main_path + "log/";
  {
    std::error_code ec;
    // Created with mode 0777 less the umask, and never widened: other local users must not
    // place files (or links) where the server appends its log.
    std::filesystem::create_directories(log_path, ec);
    if (ec) {
      WriteStdout("mkdir " + log_path + ": " + ec.message() + "\n");
      return 1;
    }
  }
  // 6. Logging.
  logger::Init(log_path);
  // One server per main folder, before the journal, the catalogue store or a base is touched.
  if (auto st = service::AcquireInstanceLock(main_path); !st) {
    LOG_ERROR(st.error().Message());
    return 1;
  }

  // 7-11. Configuration, catalogue store and the options that override the configuration.
  StartupSettings settings;
  if (auto st = LoadConfiguration(main_path, argv[0], opts, &settings); !st) {
    LOG_ERROR(st.error().Message());
    return 1;
  }
  if (auto st = OpenCatalogue(main_path); !st) {
    LOG_ERROR(st.error().Message());
    return 1;
  }

  // 12. Work journal (a failed open is logged and passed over).
  work_checker::StatesT journal(project::Prj.DB, main_path);
  if (auto st = journal.Open(); !st) LOG_ERROR(st.error().Message());

  // 13. Start line.
  LOG_INFOF("korvald start Версия:%s", kVersion);

  // 14. Signals.
  if (!SubscribeSignals()) {
    LOG_ERROR("cannot subscribe to signals:", std::strerror(errno));
    return 1;
  }
  ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  // 15. Threads that run the server's tasks.
  {
    auto applied = config::AppliedThreadCount(settings.cpu);
    service::Rt().Start(applied ? static_cast<unsigned>(*applied)
                                : std::max(1u, std::thread::hardware_concurrency()));
    config::SetThreadCountApplier([](int n) { service::Rt().Grow(static_cast<unsigned>(n)); });
  }
  LOG_DEBUG("threads:", service::Rt().Threads());

  // 16. Hooks.
  service::RunServer = [&settings, &journal] {
    tcp_clien_api::MainVersion = kVersion;
    tcp_clien_api::DBs().SetRegistry(tcp_clien_api::EngineRegistry());
    if (auto st = tcp_clien_api::StartTCP(settings.tcp_address, settings.tcp_port); !st) {
      LOG_ERROR(st.error().Message());
      // No client has opened a base yet: the stop is clean, and the journal says so (without its
      // heartbeat file the next start does not take this one for a crash).
      if (auto closed = journal.Close(); !closed) LOG_ERROR(closed.error().Message());
      std::fflush(stdout);
      ::_exit(3);
    }
    web_client_api::MainVersion = kVersion;
    // Without its web port the server still serves the TCP API: the failure is logged only.
    if (auto st = web_client_api::Start(); !st) LOG_ERROR(st.error().Message());
  };
  service::StopServer = [] { tcp_clien_api::Dispose(); };

  // 17. InitBaseEngine.
  if (auto st = users::Load(); !st) {
    LOG_ERROR(st.error().Message());
    LOG_ERROR("#0001 invalid base configuration");
    return 1;
  }
  // No replication document at all is the state of a server that does not replicate.
  size_t replication_documents = 0;
  if (auto st = replication::Load(project::Prj.DB, &replication_documents); !st) {
    if (replication_documents == 0 && st.error().Is(cust_error::MainConfigReplicationBroken)) {
      LOG_INFO(st.error().Message());
    } else {
      LOG_ERROR(st.error().Message());
    }
  }
  if (auto st = tasks::LoadTasks(); !st) {
    LOG_ERROR(st.error().Message());
    return 1;
  }
  if (auto st = tasks::LoadSchedules(); !st) {
    LOG_ERROR(st.error().Message());
    return 1;
  }
  if (auto st = InitBases(); !st) {
    LOG_ERROR(st.error().Message());
    return 1;
  }
  // Before any run can start: the temporary files that killed backup runs left behind.
  tasks::RemoveLeftBackupParts();
  // After the bases: the runner's first pass starts the schedules due at start-up.
  tasks::StartJobRunner();
  // Free space of the bases' file systems, and repairs the system refused, from now on.
  velkorn::StartBaseWatch();

  // 18. The client APIs.
  service::RunServer();

  // 19. Serve until a signal.
  int signo = WaitSignal();

  // Shutdown.
  LOG_INFO(SignalName(signo));
  if (auto st = journal.Close(); !st) {
    LOG_ERROR(st.error().Message());
  } else {
    LOG_DEBUG("services stop");
  }
  // Stop taking new work before the bases close: the web API and the job runner first, then the
  // TCP API, whose connections apply their queued writes as they end.
  web_client_api::Stop();
  tasks::StopJobRunner();
  // Backup and restore runs end as a "Stop" does; a repair in progress is let finish, so that
  // its files are closed before the bases are.
  tasks::Runs().StopAll();
  velkorn::StopBaseWatch();
  velkorn::WaitRepairs();
  service::StopServer();
  DisposeBases();
  service::Rt().Stop();
  LOG_INFO("normal exit");
  return 0;
}
