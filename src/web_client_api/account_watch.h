// The web API's watch over account changes. A session uid and a websocket are bound to the ID of
// their account and the login they were issued or opened with, never to the login text alone. A
// uid is dropped from the store once its account is removed, disabled or renamed, or has another
// password than when the uid was issued; a socket is closed once its account is removed,
// disabled or renamed (a new password leaves open sockets as they are: they were opened with the
// old one while it was good). Changes reach the watch as the UpdateUser and RemoveUser events
// that both client APIs publish after a change; the dispatcher and the socket's opening check the
// account themselves, so a change is never served in the meantime.
//
// Lifecycle: StartAccountWatch attaches the watch to the event bus, StopAccountWatch detaches
// it; the web API's Start and Stop call them.
//
// Thread-safety: any thread. The watch runs on the publisher's thread and takes the account
// registry's lock, the uid store's mutex and the open-socket list's mutex one after the other,
// never two at once; it closes a socket by posting the close to the socket's strand.
#pragma once

#include <cstdint>
#include <string>

namespace korvald::web_client_api {

// Whether a socket of the account `id`, opened as `login`, may still act for it
// (users::LoginsT::Acting).
bool AccountActive(uint64_t id, const std::string& login);

// Drops the uids and closes the sockets of accounts as above.
void DropUnusableAccounts();

void StartAccountWatch();
void StopAccountWatch();

}  // namespace korvald::web_client_api
