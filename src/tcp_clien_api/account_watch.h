// The TCP API's watch over account changes. A logged-in connection and a parked session are
// bound to the ID of their account and the login they logged in with (users/account_hold.h),
// never to the login text alone. Once an account is removed, disabled or renamed, every live
// connection of it is closed; once it is removed, disabled, renamed or given another password,
// its parked sessions are dropped (their bases released), so that none can be resumed. (A new
// password leaves live connections open: they proved the old one while it was good.) Changes
// reach the watch as the UpdateUser and RemoveUser events that both client APIs publish after a
// change; the command loop and the resume check the account themselves, so nothing is served
// meanwhile.
//
// Lifecycle: StartAccountWatch attaches the watch to the event bus (StartTCP), StopAccountWatch
// detaches it (Dispose). The watch does its work on the blocking pool (a release may close a
// base).
//
// Thread-safety: any thread. The list of watched connections has a mutex of its own, a leaf; the
// watch takes it, the account registry's lock and the session lock one after the other, never
// two at once (parked sessions: copies taken under the session lock, judged without it, removed
// under it). Tested against the registry's own answers
// (AccountWatchTest.ClosesAndDropsWhatTheRegistryDisowns) and with connections watched and
// unwatched on four threads while it runs (AccountWatchTest.ConnectionsComeAndGoWhileTheWatchRuns);
// requests buffered behind a change of the connection's own account are not served
// (DispatchTest.NothingIsServedAfterTheAccountChanges).
#pragma once

#include <cstdint>
#include <memory>

#include "tcp_clien_api/stream.h"
#include "users/user.h"

namespace korvald::tcp_clien_api {

// Watches a logged-in connection of `account` (as it logged in); the ticket to unwatch it with.
uint64_t WatchConnection(std::weak_ptr<StreamI> stream, const users::UserT& account);
void UnwatchConnection(uint64_t ticket);

// Closes the connections of accounts that are removed, disabled or renamed and drops the parked
// sessions of accounts that lost their credentials (what the watch runs after every change).
void DropStaleSessions();

void StartAccountWatch();
void StopAccountWatch();

}  // namespace korvald::tcp_clien_api
