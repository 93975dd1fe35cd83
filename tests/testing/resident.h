// The resident memory of a process, for tests that check memory comes back, and whether the
// build runs under the address sanitizer, whose allocator keeps freed memory in its quarantine
// (KORVALD_ASAN is then defined): such a test skips its memory checks there.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KORVALD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVALD_ASAN 1
#endif
#endif

namespace korvald::testing {

// The resident memory of process `pid` (this process by default) in bytes, or -1.
inline int64_t ResidentBytes(pid_t pid = 0) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/statm");
  int64_t pages = 0, resident = -1;
  in >> pages >> resident;
  return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace korvald::testing
