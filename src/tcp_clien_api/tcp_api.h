// The TCP client API: the listener on the configured address and port (default 7777), one
// coroutine per accepted connection (connection.h), the session ticker, and the shutdown.
//
// StartTCP binds and listens at once, on the calling thread, then accepts on the network
// runtime; an address that does not parse or a port that cannot be opened is returned as an
// error (the entry point ends the process with status 3). The address is an IPv4 or IPv6
// literal, or empty for every interface. It also starts the session ticker, which every
// kTimeOut drops the parked sessions older than kTimeOut and releases their bases.
//
// No stranger holds the port (service/descriptor_limits.h): an accepted socket that would take a
// descriptor kept in reserve for the bases is closed at once, and so is one past the share of
// connections not logged in yet, in total or from its client address; each refusal is logged once
// a minute per listener or address. A connection holds its place among those not logged in for
// its login phase only, which ends at the latest kLoginPhaseLimit after the accept (login.h).
//
// Dispose stops the listener and the ticker, closes every connection and returns once every
// connection has ended: each first has its queued writes applied, then parks its session, so
// that the bases are closed only after every row a client had queued is stored.
//
// Thread-safety: StartTCP and Dispose are called once each, from the entry point.
#pragma once

#include <cstdint>
#include <string>

#include "cust_error/error.h"

namespace korvald::tcp_clien_api {

extern std::string MainVersion;

// The port the listener uses for a configured value: 0 means 7777.
int64_t EffectivePort(int64_t configured);

cust_error::Status StartTCP(const std::string& address, int64_t port);
void Dispose();

}  // namespace korvald::tcp_clien_api
