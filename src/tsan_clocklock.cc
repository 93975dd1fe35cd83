// ThreadSanitizer builds only. The sanitizer runtimes of g++ 12 and clang 14 do not intercept
// pthread_mutex_clocklock, which libstdc++ uses for a timed lock on the steady clock
// (std::timed_mutex::try_lock_for): such a lock goes unseen, and its unlock is reported as the
// unlock of an unlocked mutex, which hides the real reports behind it. This definition, linked
// into every program of a ThreadSanitizer tree (the server, its tools and the test programs;
// CMakeLists.txt), takes the place of the C library's and waits through pthread_mutex_timedlock,
// which the runtime does see. No other tree compiles it.
#include <pthread.h>
#include <time.h>

#include <cstdint>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) noexcept {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  // The same time left, as a deadline on the real-time clock.
  constexpr int64_t kNs = 1'000'000'000;
  timespec now{};
  clock_gettime(clock, &now);
  int64_t left = (abstime->tv_sec - now.tv_sec) * kNs + (abstime->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t at = now.tv_sec * kNs + now.tv_nsec + left;
  const timespec deadline{static_cast<time_t>(at / kNs), static_cast<long>(at % kNs)};
  return pthread_mutex_timedlock(mutex, &deadline);
}
