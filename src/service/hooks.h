// The two start and stop hooks of the server. The entry point sets RunServer to its start
// function and StopServer to its stop function and calls each once; nothing else uses them.
#pragma once

#include <functional>

namespace korvald::service {

extern std::function<void()> RunServer;
extern std::function<void()> StopServer;

}  // namespace korvald::service
