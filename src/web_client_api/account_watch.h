// The web API's watch over account changes. A session uid and a websocket carry a login; once
// that login names no account any more (removed or renamed) or its account is disabled, the
// uid is dropped from the store and every socket of the login is closed. Changes reach the
// watch as the UpdateUser and RemoveUser events that both client APIs publish after a change.
//
// Lifecycle: StartAccountWatch attaches the watch to the event bus, StopAccountWatch detaches
// it; the web API's Start and Stop call them.
//
// Thread-safety: any thread. The watch runs on the publisher's thread and takes the account
// registry's lock, the uid store's mutex and the open-socket list's mutex one after the other,
// never two at once.
#pragma once

#include <string>

namespace korvald::web_client_api {

// Whether `login` names an account that exists and is enabled.
bool AccountUsable(const std::string& login);

// Drops the uids and closes the sockets of logins that are no longer usable.
void DropUnusableAccounts();

void StartAccountWatch();
void StopAccountWatch();

}  // namespace korvald::web_client_api
