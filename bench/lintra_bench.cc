// Encoding and decoding a range reply of 1000 rows (time, 8 value bytes, 4 quality bytes) with
// the field-stream codec, the shape of the TCP range replies.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "lintra/lintra.h"

namespace {

using korvald::lintra::LintraT;

constexpr int kRows = 1000;
constexpr int64_t kRowBytes = 8 + 8 + 4;

void EncodeReply(LintraT& w) {
  std::array<uint8_t, 8> val{0, 0, 0, 0, 0, 0, 0, 42};
  std::array<uint8_t, 4> q{0, 0, 0, 0xC0};
  w.AddInt(kRows);
  for (int i = 0; i < kRows; ++i) {
    w.AddInt(1700000000000 + i);
    w.AddBytes(val);
    w.AddBytes(q);
  }
  w.AddString("0123456789abcdef0123");  // the end pointer
  w.AddBool(true);
}

void BM_EncodeReply1000(benchmark::State& state) {
  const int64_t hint = state.range(0);
  for (auto _ : state) {
    LintraT w = LintraT::NewFlow(24, hint);
    EncodeReply(w);
    auto pack = w.GetPack();
    benchmark::DoNotOptimize(pack.data());
    w.Free();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
// The reply's own size, and the default hint of replies of unknown size.
BENCHMARK(BM_EncodeReply1000)->Arg(kRows* kRowBytes + 64)->Arg(-1);

void BM_DecodeReply1000(benchmark::State& state) {
  LintraT w = LintraT::NewFlow(24, -1);
  EncodeReply(w);
  auto p = w.GetPack();
  const std::vector<uint8_t> pack(p.begin(), p.end());
  for (auto _ : state) {
    LintraT r(pack, LintraT::kHeaderSize);
    const int64_t n = *r.GetInt();
    int64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) {
      sum += *r.GetInt();
      auto val = r.GetBytesView(8);
      auto q = r.GetBytesView(4);
      sum += (*val)[7] + (*q)[3];
    }
    auto cp = r.GetStringView();
    auto more = r.GetBool();
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(cp);
    benchmark::DoNotOptimize(more);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DecodeReply1000);

}  // namespace
