/*
 * Runs a connection's login phase as a loop. Each pass reads a one-byte message type under a
 * per-message deadline and dispatches on it: a key request, a password answer, a session restore
 * or a protocol-version query. A key request stores the login name and a fresh one-time challenge.
 * A password answer spends that challenge; if the password checks, it registers a new live session
 * key and sends it back. A restore claims a kept session by key and client address, checks the
 * account still holds, and returns its bases and error ring. Wrong passwords and unknown or stale
 * sessions use up a try; any read or write failure ends the phase.
 */
#include "tcp_clien_api/login.h"

#include <algorithm>
#include <array>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/client_line.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "cust_error/catalogue.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/sessions.h"
#include "users/login_guard.h"
#include "users/login_key.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Error;

// The kinds of line a stranger can make the login phase log once per connection; each is let out
// once a minute per client address.
enum LoginLine { kReadType, kUnknownCommand, kReadMessage, kWriteReply, kLoginLineKinds };

void LogLoginLine(LoginLine kind, const StreamI& stream, const std::string& line,
                  logger::Level level = logger::Level::kError) {
  // The table is static, so every connection's login phase shares these lines and their
  // per-address limit; each call passes its own level.
  static const logger::ClientLineT lines[kLoginLineKinds] = {
      logger::ClientLineT(logger::Level::kError), logger::ClientLineT(logger::Level::kError),
      logger::ClientLineT(logger::Level::kError), logger::ClientLineT(logger::Level::kError)};
  lines[kind].LogAt(level, logger::ClientT{stream.Peer().address}, line);
}

// The deadline of the next message: 5 s, or what is left of the phase when that is less.
std::chrono::steady_clock::duration MessageDeadline(std::chrono::steady_clock::time_point end) {
  const auto left = end - std::chrono::steady_clock::now();
  // A negative remainder clamps to zero, which the caller treats as a timeout. For example, 2 s
  // left gives 2 s, and 30 s left gives kLoginDeadline.
  return std::clamp<std::chrono::steady_clock::duration>(left, {}, kLoginDeadline);
}

// A length-framed text of at most `limit` bytes. Without `text` the connection closes: read
// failures are logged, an over-long length is not.
struct ShortText {
  std::optional<std::string> text;
  bool too_long = false;
};

boost::asio::awaitable<ShortText> ReadShortText(BufReaderT& reader, int32_t limit) {
  ShortText out;
  auto len = co_await GetLenPacket(reader);
  if (!len) {
    LogLoginLine(kReadMessage, reader.stream(), len.error().Message());
    co_return out;
  }
  // The over-long payload is not read; the caller closes the connection, so the stream is never
  // realigned.
  if (*len > limit) {
    out.too_long = true;
    co_return out;
  }
  std::vector<uint8_t> bytes;
  auto st = co_await GetBuff(bytes, reader, *len);
  if (!st) {
    LogLoginLine(kReadMessage, reader.stream(), st.error().Message());
    co_return out;
  }
  // The bytes are kept as they are, without any decoding; a zero length gives an empty but present
  // text.
  out.text = std::string(bytes.begin(), bytes.end());
  co_return out;
}

boost::asio::awaitable<bool> Write(StreamI& stream, std::span<const uint8_t> bytes) {
  if (error_code ec = co_await stream.Write(bytes)) {
    LogLoginLine(kWriteReply, stream, "error write response " + ReadErrorText(ec));
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> WriteError(StreamI& stream, const Error& err) {
  std::string text = err.Message();
  LOG_DEBUG("SendError", text);
  std::vector<uint8_t> bytes = ErrorPacket(text);
  co_return co_await Write(stream, bytes);
}

// Takes the catalogue entry itself, so that no error value is made inside the caller's await.
boost::asio::awaitable<bool> WriteError(StreamI& stream, const cust_error::PrjError& prj) {
  const Error err = prj;
  co_return co_await WriteError(stream, err);
}

// The one-time key of the connection's last challenge, until an answer spends it.
struct ChallengeKey {
  std::string value;
  std::chrono::steady_clock::time_point issued;

  // The keys an answer may have been made with: this one while it is fresh, then none; either
  // way it is spent.
  std::vector<std::string> Spend() {
    std::vector<std::string> out;
    // An empty value means no challenge was issued or it was already spent, so only one answer can
    // use a given key.
    if (!value.empty() && std::chrono::steady_clock::now() - issued <= users::kLoginKeyLife) {
      out.push_back(std::move(value));
    }
    // The key is cleared even when stale, so it is never offered a second time.
    value.clear();
    return out;
  }
};

}  // namespace

boost::asio::awaitable<void> DropSession(const std::string& key, SessionT session) {
  auto release = [&session] {
    // Releasing bases goes through RunBlocking; the returned 0 only gives it a result, which is
    // discarded.
    ReleaseBases(session, DBs());
    return 0;
  };
  (void)co_await RunBlocking(std::move(release));
  // The live key is dropped only after the session's bases have been released.
  Sessions().DropLive(key);
}

boost::asio::awaitable<LoginResult> RunLogin(StreamI& stream, BufReaderT& reader,
                                             const LoginParams& params) {
  LoginResult fail;
  // A tries setting below 1 still allows one counted failure.
  int64_t tries = params.tries < 1 ? 1 : params.tries;
  std::string login_name;
  ChallengeKey challenge;

  for (;;) {
    // The stop flag is checked once per message, so a stop set during a message takes effect at
    // the next one.
    if (params.stop && params.stop->load()) co_return fail;
    // Past the phase's end the next message is not read, even one already buffered.
    const auto deadline = MessageDeadline(params.phase_end);
    error_code ec =
        deadline.count() > 0 ? stream.SetDeadline(deadline) : error_code(asio::error::timed_out);
    if (ec) {
      LogLoginLine(kReadType, stream, "error read packet type " + ReadErrorText(ec));
      co_return fail;
    }
    uint8_t type = 0;
    IoResult r = co_await reader.ReadByte(type);
    if (r.ec) {
      // The end of the stream between two messages is the client leaving, an aborted read the
      // server's own close at its stop.
      const bool normal =
          r.ec == boost::asio::error::eof || r.ec == boost::asio::error::operation_aborted;
      LogLoginLine(kReadType, stream, "error read packet type " + ReadErrorText(r.ec),
                   normal ? logger::Level::kInfo : logger::Level::kError);
      co_return fail;
    }
    bool counted_failure = false;
    switch (type) {
      case LoginGetKeys: {
        ShortText name = co_await ReadShortText(reader, kMaxLoginLength);
        if (!name.text) co_return fail;
        login_name = std::move(*name.text);
        std::string salt = users::Users.GetLoginSalt(login_name).Salt;
        // A caller-supplied key source replaces users::NewLoginKey.
        auto key = params.new_key ? params.new_key() : users::NewLoginKey();
        if (!key) {
          LOG_ERROR(key.error().Message());
          co_return fail;
        }
        // A new key request replaces any unspent challenge and records when it was issued.
        challenge = ChallengeKey{*key, std::chrono::steady_clock::now()};
        // The reply is the good code, a 4-byte big-endian length, the salt, a zero byte and the
        // key. For example, a 16-byte salt and a 32-byte key give a length of 49 and a 54-byte
        // reply.
        std::vector<uint8_t> reply(5);
        reply.reserve(5 + salt.size() + 1 + key->size());
        reply[0] = kResponseGood;
        util::PutU32(reply.data() + 1, static_cast<uint32_t>(salt.size() + 1 + key->size()));
        reply.insert(reply.end(), salt.begin(), salt.end());
        reply.push_back(0);
        reply.insert(reply.end(), key->begin(), key->end());
        if (!co_await Write(stream, reply)) co_return fail;
        break;
      }
      case LoginValidPass: {
        ShortText answer = co_await ReadShortText(reader, kMaxLoginLength);
        if (!answer.text) co_return fail;
        // The key is spent before the check, so a failed answer cannot be retried against the same
        // challenge.
        const std::vector<std::string> keys = challenge.Spend();
        // login_name comes from the last key request and is empty if there was none.
        auto user = users::CheckPasswordLogin(login_name, *answer.text, keys, params.client_ip);
        if (!user) {
          if (!co_await WriteError(stream, user.error())) co_return fail;
          counted_failure = true;
          break;
        }
        LOG_INFO("user " + logger::Printable(user->Login) + " enter");
        auto key = Sessions().NewLiveKey();
        if (!key) {
          LOG_ERROR(key.error().Message());
          co_return fail;
        }
        auto w = lintra::LintraT::NewFlow(static_cast<int8_t>(kResponseGood),
                                          static_cast<int64_t>(4 + key->size()));
        w.AddString(*key);
        if (error_code ec = co_await SendPacket(stream, w)) {
          LOG_ERROR("error write response " + ReadErrorText(ec));
          // The client never learnt the key: it must not stay live.
          Sessions().DropLive(*key);
          co_return fail;
        }
        LoginResult ok;
        ok.ok = true;
        ok.key = std::move(*key);
        ok.user = std::move(*user);
        // A new login starts with an empty insert-error ring of its own.
        ok.ring = std::make_shared<StackT>();
        co_return ok;
      }
      case RestoreSession: {
        ShortText read = co_await ReadShortText(reader, kMaxSessionKeyLength);
        if (!read.text) {
          // An over-long key closes the connection without a reply; a failed read is answered with
          // TcpInvalidSession first.
          if (!read.too_long) (void)co_await WriteError(stream, cust_error::TcpInvalidSession);
          co_return fail;
        }
        std::optional<std::string> key = std::move(read.text);
        SessionT session;
        auto outcome = Sessions().Claim(*key, params.client_ip, &session);
        // A busy key and a key from another address both end the phase at once; an unknown key
        // instead costs a try.
        if (outcome == SessionsT::ResumeOutcome::kBusy) {
          (void)co_await WriteError(stream, cust_error::TcpInvalidSessionBusy);
          co_return fail;
        }
        if (outcome == SessionsT::ResumeOutcome::kOtherAddress) {
          (void)co_await WriteError(stream, cust_error::TcpInvalidSession);
          co_return fail;
        }
        if (outcome == SessionsT::ResumeOutcome::kUnknown) {
          if (!co_await WriteError(stream, cust_error::TcpInvalidSession)) co_return fail;
          counted_failure = true;
          break;
        }
        // The session is already claimed here, so when the account no longer holds it is dropped
        // and its bases released.
        if (!users::Users.CredentialsHold(session.User)) {
          co_await DropSession(*key, std::move(session));
          if (!co_await WriteError(stream, cust_error::TcpInvalidSession)) co_return fail;
          counted_failure = true;
          break;
        }
        static const uint8_t kAck[1] = {kResponseGood};
        if (error_code ec = co_await stream.Write(kAck)) {
          LOG_ERROR("error write response " + ReadErrorText(ec));
          // If the acknowledgement fails, the claim is given back, so the session can still be
          // restored later.
          Sessions().Unclaim(*key, std::move(session));
          co_return fail;
        }
        LoginResult ok;
        ok.ok = true;
        ok.resumed = true;
        ok.key = std::move(*key);
        ok.user = std::move(session.User);
        ok.dbs = std::move(session.Dbs);
        // A kept session with no ring gets a fresh one, so the result always carries a ring.
        ok.ring = session.ErrorStack ? session.ErrorStack : std::make_shared<StackT>();
        co_return ok;
      }
      case GetProtocolVersion: {
        static const uint8_t kVersionReply[6] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x01};
        // The reply is fixed and the loop goes on, so the client can log in afterwards on the same
        // connection.
        if (!co_await Write(stream, kVersionReply)) co_return fail;
        break;
      }
      default:
        // An unknown type ends the phase without any reply to the client.
        LogLoginLine(kUnknownCommand, stream, "unknown command");
        co_return fail;
    }
    // Only counted failures use up tries. For example, with tries 3 the third wrong password gets
    // its error reply and then ends the phase.
    if (counted_failure && --tries <= 0) co_return fail;
  }
}

}  // namespace korvald::tcp_clien_api
