// Feeds a byte stream to one TCP connection (login phase and command phase) over an in-memory
// stream, against a main folder with the accounts "admin" (every flag) and "plain" (none) and a
// memory base "fz" holding series of several types.
//
// The first input byte is the mode: bits 0-1 choose a scripted valid login as "admin" (0) or as
// "plain" (1) followed by the rest of the input, or the rest of the input from its first byte on
// (2, 3); the scripted login answers the one-time key of the salt reply, as a client does; bits 2-3
// choose the size of the pieces the stream hands out (1, 3, 64 or 4096 bytes), so that every read
// of the handlers meets short reads; bit 4 ends the input by a reset instead of the end of the
// stream: from there on every read fails with "connection reset" and every write with "broken
// pipe", as on a socket the client reset in the middle of a request.
//
// Checks: the connection ends (the stream runs dry, so a handler that waits for more than it
// was given fails its read), it closes the stream, and every session it parked can be swept.
// Between inputs the configuration, the accounts and the registry's bases are put back, so that
// an input finds the state it was found with (rows written by earlier inputs stay).
//
// The main folder is $KORVALD_FUZZ_ROOT, else a fresh folder under /mnt/korvald-tests. The target
// makes it the working folder (relative base folders land inside it), so pass the corpus and the
// artifact prefix as absolute paths.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/hash.h"
#include "Velkorn/bases.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/map_series.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "project/project.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/connection.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/engine_registry.h"
#include "tcp_clien_api/login.h"
#include "tcp_clien_api/sessions.h"
#include "tcp_clien_api/stream.h"
#include "users/login_guard.h"
#include "users/logins.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvald;
using tcp_clien_api::error_code;
using tcp_clien_api::IoResult;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tcp_handler_fuzz: %s\n", what);
    std::abort();
  }
}

// Hands out the input in pieces of a fixed size, then the end of the stream or a reset; keeps the
// replies. With a scripted login, the input starts with the challenge for the account; the answer
// to the key of the salt reply, then the rest of the input, follow once the reply is written.
class MemStream final : public tcp_clien_api::StreamI {
 public:
  MemStream(std::vector<uint8_t> in, size_t piece, bool reset)
      : in_(std::move(in)), piece_(piece), reset_(reset) {}
  MemStream(const users::UserT& login_as, std::vector<uint8_t> rest, size_t piece, bool reset)
      : piece_(piece), reset_(reset), password_hash_(login_as.Password), rest_(std::move(rest)) {
    PutMsg(in_, tcp_clien_api::LoginGetKeys, login_as.Login);
  }

  asio::awaitable<IoResult> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
    if (pos_ >= in_.size()) {
      reset_seen_ = reset_;
      const error_code end =
          reset_ ? error_code(asio::error::connection_reset) : error_code(asio::error::eof);
      co_return IoResult{end, 0};
    }
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<error_code> Write(std::span<const uint8_t> bytes) override {
    if (closed_) co_return asio::error::bad_descriptor;
    if (reset_seen_) co_return asio::error::broken_pipe;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    if (!password_hash_.empty()) AnswerChallenge();
    co_return error_code{};
  }
  error_code SetDeadline(std::chrono::steady_clock::duration) override { return {}; }
  error_code ClearDeadline() override { return {}; }
  void Close() override { closed_ = true; }
  const service::PeerT& Peer() const override {
    static const service::PeerT peer{"127.0.0.1:5000", "127.0.0.1"};
    return peer;
  }

  bool closed() const { return closed_; }

  static void PutMsg(std::vector<uint8_t>& b, uint8_t type, const std::string& text) {
    b.push_back(type);
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(text.size() >> s));
    b.insert(b.end(), text.begin(), text.end());
  }

 private:
  // Once the whole salt reply (0x00, length, salt, zero byte, key) is out: the answer
  // md5(hash + key), then the rest of the input.
  void AnswerChallenge() {
    if (out_.size() < 5 || out_[0] != 0) return;
    const size_t len = (size_t{out_[1]} << 24) | (size_t{out_[2]} << 16) | (size_t{out_[3]} << 8) |
                       size_t{out_[4]};
    if (out_.size() < 5 + len) return;
    const std::string body(out_.begin() + 5, out_.begin() + 5 + len);
    const std::string key = body.substr(body.find('\0') + 1);
    PutMsg(in_, tcp_clien_api::LoginValidPass, util::CreateHash(password_hash_ + key));
    in_.insert(in_.end(), rest_.begin(), rest_.end());
    password_hash_.clear();
  }

  std::vector<uint8_t> in_;
  size_t piece_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
  bool reset_;
  bool reset_seen_ = false;  // a read met the reset: writes fail from here on
  bool closed_ = false;
  std::string password_hash_;  // of the scripted login, until it has answered
  std::vector<uint8_t> rest_;
};

constexpr char kBase[] = "fz";

struct World {
  std::string root;
  config::CfgValuesT cfg;
  users::UserT admin, plain;
  velkorn::BaseRecordT base;
};

World* world = nullptr;

users::UserT Account(const std::string& login, int64_t id) {
  users::UserT u;
  u.ID = id;
  u.Login = login;
  u.Salt = users::NewSalt();
  u.Password = users::PasswordHash("pw", u.Salt);
  return u;
}

void AddRows(velkorn::Velkorn& db, int64_t id, int64_t type) {
  const std::array<uint8_t, 4> q{0, 0, 0, 192};
  for (int64_t t = 1; t <= 12; ++t) {
    tamv_types::Value v;
    if (velkorn::ClassOfType(type) == velkorn::BlobClass) {
      v = std::string(static_cast<size_t>(t), static_cast<char>('a' + t));
    } else if (type == velkorn::LREAL) {
      v = static_cast<double>(t) / 4;
    } else {
      v = static_cast<int64_t>(t * 3);
    }
    (void)db.Add(id, t * 1000, v, q);  // a type the engine cannot store yet is left empty
  }
}

// Puts the base "fz" back into the registry when an input removed or renamed it, with its series.
void EnsureBase() {
  if (velkorn::Bases.Get(kBase)) return;
  Check(static_cast<bool>(velkorn::Bases.Add(world->base)), "cannot add the base");
  auto engine = tcp_clien_api::EngineRegistry()->Connect(kBase);
  Check(engine.has_value() && *engine, "cannot open the base");
  const int64_t types[] = {velkorn::LINT, velkorn::LREAL, velkorn::BOOL, velkorn::STRING,
                           velkorn::BANY};
  int64_t id = 1;
  for (int64_t type : types) {
    if (!(*engine)->GetVar(id)) {
      velkorn::SeriesT s;
      s.Id = id;
      s.Type = type;
      s.Name = "s" + std::to_string(id);
      if ((*engine)->Series().Add(s)) AddRows(**engine, id, type);
    }
    ++id;
  }
  cust_error::Status closed;
  Check(static_cast<bool>(tcp_clien_api::EngineRegistry()->Disconnect(kBase, &closed)) && closed,
        "cannot close the base");
}

// Undoes what an input changed outside the base "fz": configuration, accounts, other bases.
void Restore() {
  config::Cfg.Reset(world->cfg);
  // Failed logins of an input do not hold the next input's scripted login back.
  users::LoginGuard().TEST_Clear();
  for (const auto& [login, u] : users::Users.GetLogins()) {
    if (login != "admin" && login != "plain") (void)users::Users.Remove(login);
  }
  auto admin = users::Users.Get("admin");
  if (!admin || admin->Password != world->admin.Password ||
      admin->Permission != world->admin.Permission) {
    Check(static_cast<bool>(users::Users.Set(world->admin)), "cannot restore admin");
  }
  auto plain = users::Users.Get("plain");
  if (!plain || plain->Password != world->plain.Password ||
      plain->Permission != world->plain.Permission) {
    Check(static_cast<bool>(users::Users.Set(world->plain)), "cannot restore plain");
  }
  for (const auto& b : velkorn::Bases.GetList()) {
    if (b->Name != kBase) (void)velkorn::Bases.Remove(b->Name);
  }
  EnsureBase();
}

void Setup() {
  world = new World;
  if (const char* r = std::getenv("KORVALD_FUZZ_ROOT"); r && *r) {
    world->root = r;
  } else {
    world->root = "/mnt/korvald-tests/fuzz-tcp-" + std::to_string(::getpid());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(world->root, ec);
    });
  }
  std::error_code ec;
  fs::remove_all(world->root, ec);
  fs::create_directories(world->root + "/db", ec);
  Check(!ec, "cannot make the main folder");
  // Relative base folders of an input land inside the main folder.
  fs::current_path(world->root, ec);

  // Log lines go to standard output only (the log folder does not exist); standard output is
  // dropped so that the fuzzer's own report stays readable.
  logger::Init(world->root + "/no-log/");
  Check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot drop standard output");

  config::MainPath = world->root + "/";
  config::Cfg.SetDbPath(world->root + "/db");
  config::Cfg.Update([](config::CfgValuesT& v) {
    v.TryConnect = 3;
    v.WebClientApi.Timeout = "1m";
    v.WebClientApi.DTimeout = std::chrono::minutes(1);
  });
  world->cfg = config::Cfg.Get();

  auto db = zelt::PlenvarT::Open(world->root + "/cfg/main.cfg",
                                 project::CatalogueOptions(std::string(32, 'k')));
  Check(db.has_value(), "cannot open the catalogue store");
  project::Prj.DB = *db;
  Check(static_cast<bool>(users::Users.Load(*db, world->root + "/db.udl")), "cannot load users");
  world->admin = Account("admin", 1);
  auto& p = world->admin.Permission;
  p.UrlGet = p.UrlSet = p.CreateUser = p.DeleteUser = p.CreateSeries = p.DeleteSeries = true;
  p.CreateBase = p.DeleteBase = p.CreateTask = p.DeleteTask = true;
  p.CreateBackup = p.ControlBackup = p.DeleteBackup = true;
  world->plain = Account("plain", 2);

  Check(static_cast<bool>(velkorn::Bases.Init()), "cannot set up the base registry");
  tcp_clien_api::DBs().SetRegistry(tcp_clien_api::EngineRegistry());
  world->base.Name = kBase;
  world->base.Path = world->root + "/db/fz";
  world->base.FsType = "mem_fs";
  world->base.DataSize = 4;  // small blocks: a dozen rows already span several
  world->base.DbSize = "16mb";
  Restore();
}

void RunOne(std::shared_ptr<MemStream> stream) {
  std::atomic<bool> stop{false};
  // One io_context for the whole process, as in the server: objects a connection hands to other
  // threads may be destroyed after its coroutine has ended.
  static asio::io_context io;
  io.restart();
  auto done = asio::co_spawn(io, tcp_clien_api::RunConnection(stream, stop), asio::use_future);
  io.run();
  done.get();
  Check(stream->closed(), "the connection left its stream open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (world == nullptr) Setup();
  if (size == 0) return 0;
  static constexpr size_t kPieces[] = {1, 3, 64, 4096};
  const uint8_t mode = data[0];
  std::vector<uint8_t> rest(data + 1, data + size);
  const size_t piece = kPieces[(mode >> 2) & 3];
  const bool reset = (mode & 0x10) != 0;
  if ((mode & 3) < 2) {
    const users::UserT& as = (mode & 3) == 0 ? world->admin : world->plain;
    RunOne(std::make_shared<MemStream>(as, std::move(rest), piece, reset));
  } else {
    RunOne(std::make_shared<MemStream>(std::move(rest), piece, reset));
  }

  // Whatever the connection parked is swept at once: its bases are released.
  tcp_clien_api::Sessions().Sweep(std::chrono::system_clock::now() + std::chrono::hours(1),
                                  tcp_clien_api::DBs());
  Restore();
  return 0;
}
