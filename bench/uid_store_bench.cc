// The session-uid store under the calls the web port makes: a login (a uid issued, then the
// sweep), an information or query request (the sweep alone) and a websocket opening (the sweep,
// then the uid looked up), each while N uids are live. The live uids belong to accounts of 32 uids
// each, below the per-account cap, so that every store holds all of them; no uid expires during a
// run. BM_Login runs a fixed count of iterations, so that the store grows by the same number of
// uids whatever the speed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web_client_api/uid_store.h"

namespace {

using korvald::users::UserT;
using korvald::web_client_api::UidStoreT;

constexpr int64_t kIssued = 1'700'000'000;
constexpr int64_t kNow = kIssued + 10;
constexpr int kUidsPerAccount = 32;

std::vector<UserT> Accounts(int live) {
  std::vector<UserT> accounts(static_cast<size_t>(live / kUidsPerAccount + 1));
  for (size_t i = 0; i < accounts.size(); ++i) {
    accounts[i].ID = i + 1;
    accounts[i].Login = "user" + std::to_string(i + 1);
  }
  return accounts;
}

// A store holding `live` uids, issued at kIssued; their uids in `uids`.
void Fill(UidStoreT& store, const std::vector<UserT>& accounts, int live,
          std::vector<std::string>* uids) {
  for (int i = 0; i < live; ++i) {
    auto uid = store.Issue(accounts[static_cast<size_t>(i / kUidsPerAccount)], kIssued);
    if (uid && uids) uids->push_back(*uid);
  }
}

void BM_Login(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  const auto accounts = Accounts(live);
  UidStoreT store;
  Fill(store, accounts, live, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    auto uid = store.Issue(accounts[i++ % accounts.size()], kNow);
    benchmark::DoNotOptimize(uid);
    store.Sweep(kNow);
  }
}
BENCHMARK(BM_Login)->Arg(1000)->Arg(20000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_InfoRequest(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  UidStoreT store;
  Fill(store, Accounts(live), live, nullptr);
  for (auto _ : state) store.Sweep(kNow);
}
BENCHMARK(BM_InfoRequest)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_SocketOpen(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  UidStoreT store;
  std::vector<std::string> uids;
  Fill(store, Accounts(live), live, &uids);
  size_t i = 0;
  for (auto _ : state) {
    store.Sweep(kNow);
    auto account = store.SocketAccount(uids[i++ % uids.size()]);
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_SocketOpen)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
