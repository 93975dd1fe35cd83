// KORVALD_DCHECK(cond, what): a check of a rule that its callers keep rather than the code
// around it (which lock is held, on which thread a hold ends). A failed check is a programmer
// error: it prints `what` with the file and line on standard error and aborts. On in the builds
// the tests run (Debug and RelWithDebInfo define KORVALD_DEBUG_CHECKS, CMakeLists.txt), compiled
// out in Release, so that no hot path pays for it there; `cond` is then not evaluated.
//
// Thread-safety: any thread.
#pragma once

#if defined(KORVALD_DEBUG_CHECKS) && KORVALD_DEBUG_CHECKS
#include <cstdio>
#include <cstdlib>

#define KORVALD_DCHECK(cond, what)                                                            \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "%s:%d: broken rule: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
#define KORVALD_DEBUG_CHECKS_ON 1
#else
#define KORVALD_DCHECK(cond, what) \
  do {                             \
  } while (false)
#define KORVALD_DEBUG_CHECKS_ON 0
#endif
