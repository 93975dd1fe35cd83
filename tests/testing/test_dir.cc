/*
 * Builds each test folder under the root from the hint, the process id, a per-process counter and
 * a random number, so runs in parallel get separate paths.
 */
#include "testing/test_dir.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace korvald::testing {

std::filesystem::path TestRoot() {
  const char* env = std::getenv("KORVALD_TEST_ROOT");
  // An unset or empty variable falls back to the default root.
  std::filesystem::path root = (env && *env) ? env : "/mnt/korvald-tests";
  std::filesystem::create_directories(root);
  return root;
}

TestDir::TestDir(const std::string& hint) {
  static std::atomic<int> seq{0};
  std::random_device rd;
  // For example, hint "main" in process 4121 on its third folder gives "main-4121-2-" followed by
  // a random number below 100000.
  path_ = TestRoot() / (hint + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "-" +
                        std::to_string(rd() % 100000));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TestDir::~TestDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace korvald::testing
