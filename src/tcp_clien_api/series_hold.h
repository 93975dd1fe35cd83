// Holding the base of a series command. The series commands name their base by name (not by a
// connection's base id) and hold a connection to it in the base registry, under the sessionless
// key -1, for the length of the command: the registry opens the base for the command when nobody
// holds it and closes it again at the disconnect.
//
// The hold is taken and released inside one blocking call (WithBase), so that no coroutine
// suspension can lie between the connect and the disconnect: a command cancelled while its reply
// is written never leaves the base held.
//
// Thread-safety: every function here calls the registry or the engine and may touch the disk:
// run them on the blocking pool.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "Velkorn/base.h"
#include "Velkorn/velkorn.h"
#include "cust_error/error.h"

namespace korvald::tcp_clien_api {

// The base record of `name`: the registry's error (BaseNotFound) when there is none.
cust_error::Result<std::shared_ptr<velkorn::BaseT>> FindBase(const std::string& name);

// Connects `name` under key -1 and returns the open engine of `base`; on failure nothing is
// held. The engine missing after a good connect (the record was replaced meanwhile) releases
// the connection and gives BaseNotOpened.
cust_error::Result<std::shared_ptr<velkorn::Velkorn>> HoldBase(const std::string& name,
                                                               const velkorn::BaseT& base);
// Releases a HoldBase; its error is ignored.
void ReleaseBase(const std::string& name);

// Runs fn(engine) while the base is held. `fn` returns a cust_error::Result or Status; a failed
// connect is returned in its place.
template <typename F>
auto WithBase(const std::string& name, const velkorn::BaseT& base, F&& fn)
    -> std::invoke_result_t<F&, velkorn::Velkorn&> {
  auto db = HoldBase(name, base);
  if (!db) return cust_error::Fail(db.error());
  auto result = fn(**db);
  ReleaseBase(name);
  return result;
}

}  // namespace korvald::tcp_clien_api
