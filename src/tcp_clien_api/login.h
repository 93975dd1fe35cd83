// The login phase of a connection: messages of one type byte and their rest, each under a
// deadline of 5 s that covers the type byte, the rest and the reply, and the whole phase under
// its own bound (LoginParams::phase_end, kLoginPhaseLimit from the accept): a client that has
// neither logged in nor resumed by then is closed, however busy it keeps the phase.
//
//   type 0   LoginGetKeys        length (at most 255), login name   -> salt reply:
//            0x00, length L (4 bytes), salt, one zero byte, key (32 hex); L = salt + 33
//   type 1   LoginValidPass      length (at most 255), answer       -> data packet: session key
//   type 2   RestoreSession      length (at most 20), session key   -> 0x00
//   type 254 GetProtocolVersion                                     -> 00 00 00 00 01 01
//   any other type: "unknown command" logged, the connection closed without a reply
//
// The key of a salt reply is a one-time key (users/login_key.h), new for every type 0: it is good
// for the next type 1 on this connection only, within kLoginKeyLife; a type 1 without such a key
// is refused. Password logins go through the back-off of both APIs (users/login_guard.h), per
// account and per client address: a login it holds back is refused like a wrong answer.
//
// A parked session resumes only while its account still has the login and the password it
// logged in with (users::LoginsT::CredentialsHold); otherwise the session is dropped (its bases
// released) and the resume refused as an unknown key.
//
// A logged-in connection holds a place among those of its account and of its client address
// (MemberPlacesT, service/descriptor_limits.h), taken by a good password or a resume and held to
// the connection's end: past either share, or past all logged-in connections together, the login
// or resume is refused with the error packet "login refused: <reason>" (a resumed session stays
// parked) and the connection closes; the refusal is logged once a minute per account and address.
//
// A refused password or an unknown resume key is answered with an error packet and costs a try;
// the connection closes when no try is left. A resume of a live key (17002) or from another
// address (17001) closes the connection. Every other failure (deadline, read, over-long length,
// write) closes the connection without a reply.
//
// The lines a stranger can make the server log once per connection ("error read packet type
// ...", "unknown command", a failed read of a message, "error write response ...") go out once a
// minute per client address and kind at most, with the count of those held back.
//
// Thread-safety: runs on the connection's coroutine.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cust_error/error.h"
#include "service/conn_quota.h"
#include "tcp_clien_api/conn_state.h"
#include "tcp_clien_api/error_stack.h"
#include "tcp_clien_api/reader.h"
#include "tcp_clien_api/sessions.h"
#include "tcp_clien_api/stream.h"
#include "users/user.h"

namespace korvald::tcp_clien_api {

inline constexpr std::chrono::seconds kLoginDeadline{5};
// From the accept to a good password or a resume.
inline constexpr std::chrono::seconds kLoginPhaseLimit{15};
inline constexpr int32_t kMaxLoginLength = 255;
inline constexpr int32_t kMaxSessionKeyLength = 20;

// The places of logged-in connections: per account (keyed by its ID) and in total, and per
// client address.
struct MemberPlacesT {
  std::shared_ptr<service::ConnQuotaT> by_account;
  std::shared_ptr<service::ConnQuotaT> by_address;
};

// A connection's place among the logged-in ones.
struct MemberPlaceT {
  service::ConnQuotaT::Slot account;
  service::ConnQuotaT::Slot address;
};

struct LoginParams {
  std::string client_ip;  // the client address text
  int64_t tries = 1;      // failed tries allowed (at least 1)
  const std::atomic<bool>* stop = nullptr;
  // The end of the phase as a whole.
  std::chrono::steady_clock::time_point phase_end = std::chrono::steady_clock::time_point::max();
  // The source of one-time keys (users::NewLoginKey; tests give fixed ones).
  std::function<cust_error::Result<std::string>()> new_key;
  // The places of logged-in connections; none: unbounded.
  const MemberPlacesT* members = nullptr;
};

struct LoginResult {
  bool ok = false;
  bool resumed = false;
  std::string key;  // the live session key
  users::UserT user;
  BaseIdMap dbs;  // taken over from a resumed session
  std::shared_ptr<StackT> ring;
  MemberPlaceT place;  // held until the connection ends
};

boost::asio::awaitable<LoginResult> RunLogin(StreamI& stream, BufReaderT& reader,
                                             const LoginParams& params);

// Ends a session that is not to be resumed (its account lost what it proved, or it ended):
// its bases are released on the blocking pool, since a release may close a base, then its key is
// dropped.
boost::asio::awaitable<void> DropSession(const std::string& key, SessionT session);

}  // namespace korvald::tcp_clien_api
