// The web API's watch over account changes. A session uid and a websocket are bound to the ID of
// their account, never to its login text. A uid is dropped from the store once its account is
// removed or disabled, or has another login or password than when the uid was issued; a socket is
// closed once its account is removed or disabled (a rename or a new password leaves open sockets
// as they are: they act for the same account). Changes reach the watch as the UpdateUser and
// RemoveUser events that both client APIs publish after a change; the dispatcher and the socket's
// opening check the account themselves, so a change is never served in the meantime.
//
// Lifecycle: StartAccountWatch attaches the watch to the event bus, StopAccountWatch detaches
// it; the web API's Start and Stop call them.
//
// Thread-safety: any thread. The watch runs on the publisher's thread and takes the account
// registry's lock, the uid store's mutex and the open-socket list's mutex one after the other,
// never two at once.
#pragma once

#include <cstdint>

namespace korvald::web_client_api {

// Whether the account of `id` exists and is enabled.
bool AccountActive(uint64_t id);

// Drops the uids and closes the sockets of accounts as above.
void DropUnusableAccounts();

void StartAccountWatch();
void StopAccountWatch();

}  // namespace korvald::web_client_api
