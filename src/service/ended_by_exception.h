// LogEndedByException: the completion of a spawned coroutine logs the exception that ended it,
// if any, as "<what> ended by an exception[: <text>]" at error level.
#pragma once

#include <exception>
#include <string>

#include "Velkorn/logger/logger.h"

namespace korvald::service {

inline void LogEndedByException(std::exception_ptr e, const char* what) {
  if (!e) return;
  const std::string text = std::string(what) + " ended by an exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOG_ERROR(text + ":", ex.what());
  } catch (...) {
    LOG_ERROR(text);
  }
}

}  // namespace korvald::service
