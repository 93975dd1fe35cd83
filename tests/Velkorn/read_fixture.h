// A small memory base for the read tests: the block layer opened on "mem_fs" with few rows per
// block, series written through the block layer with the write path's append steps (under the
// base write lock and the last block's lock, a full last block renewed), plus helpers to end a
// block early (as inserts leave blocks part-filled) and to damage headers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/append_row.h"
#include "Velkorn/blocks.h"
#include "Velkorn/series_types.h"
#include "base_fs/fs.h"
#include "tamv-convert/convert.h"
#include "testing/test_dir.h"

namespace korvald::velkorn::testing {

class ReadBase {
 public:
  explicit ReadBase(int64_t rows = 4) {
    static std::atomic<int> seq{0};
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
    opts.fs_type = "mem_fs";
    opts.path = side_.str();
    opts.name = "r" + std::to_string(seq++) + "_" + std::to_string(::getpid());
    opts.size_limit = int64_t{1} << 30;
    opts.read_cache_size = 8;
    opts.env = nullptr;
    base_fs::BaseInterface d{nullptr, BlockSizeFor(rows), opts.path,       opts.name,
                             false,   opts.fs_type,       opts.size_limit, 0};
    auto fs = base_fs::OpenFile(d);
    EXPECT_TRUE(fs);
    EXPECT_TRUE((*fs)->WriteAt(GenerateInfoBlock(rows, 0), 0));
    bl.SetBlockSize(rows);
    prefix_ = base_fs::BasePrefix(opts.path, opts.name);
    auto st = bl.Open(prefix_, opts);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  }
  ~ReadBase() { (void)bl.Close(); }

  void AddSeries(int64_t id, int64_t type) {
    SeriesT s;
    s.Id = id;
    s.Type = type;
    s.Class = ClassOfType(type);
    s.Name = "s" + std::to_string(id);
    ASSERT_TRUE(bl.Catalog().Add(s));
    std::lock_guard base(bl.WriteLock());
    ASSERT_TRUE(bl.AddNewBlockIndex(id, true));
  }

  // Appends one row later than every row of the series.
  void Append(int64_t id, int64_t t, std::array<uint8_t, 8> val) {
    std::lock_guard base(bl.WriteLock());
    auto last = bl.LastBlocks().Load(id);
    ASSERT_TRUE(last);
    BlocksT::LastBlockLock lock(bl, last);
    auto got = bl.GetLastBlockById(id, true);
    ASSERT_TRUE(got) << got.error().Message();
    RowBlockT& b = **got;
    const uint8_t q[4] = {0, 0, 0, 0xc0};
    PutLastRow(b, t, val, q);
    NoteRowInBlock(b, t, NowSeconds());
    auto idx = bl.Index().Load(id);
    std::lock_guard il(idx->mx);
    NoteRowInIndex(*idx, t, b.BlockOffset, true);
  }
  void AppendInt(int64_t id, int64_t t, int64_t v) { Append(id, t, conv.Int64ToBinSlice(v)); }
  void AppendFloat(int64_t id, int64_t t, double v) { Append(id, t, conv.Float64ToBinSlice(v)); }

  // Writes the last block as it is and starts a new one, leaving a part-filled block behind.
  void Cut(int64_t id) {
    std::lock_guard base(bl.WriteLock());
    auto b = bl.LastBlocks().Load(id);
    BlocksT::LastBlockLock lock(bl, b);
    if (b->Offset == 0) return;
    ASSERT_TRUE(bl.UpdateBlock(*b));
    b->PreviewBlock = b->BlockOffset;
    b->BlockOffset = kNoBlock;
    b->NextBlock = kNoBlock;
    b->MakeEmpty();
    b->IsFull = true;
    b->NeedUpdate = false;
    ASSERT_TRUE(bl.AddBlock(*b, id, true));
  }

  // A blob record: the payload (quality bytes, then the value) in chunks of rows x 20 bytes.
  void AppendBlob(int64_t id, int64_t t, const std::string& value) {
    std::lock_guard base(bl.WriteLock());
    auto last = bl.LastBlocks().Load(id);
    BlocksT::LastBlockLock lock(bl, last);
    std::string payload = std::string("\0\0\0\xc0", 4) + value;
    const size_t chunk = static_cast<size_t>(bl.GetBlockDataSize() * kRowSize);
    const size_t n = (payload.size() + chunk - 1) / chunk;
    int64_t first = kNoBlock;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(bl.EnsurePlaced(*last, id, true));
      std::string part = payload.substr(i * chunk, chunk);
      last->Offset = static_cast<int64_t>(payload.size()) - 1;
      last->Min = t;
      last->Max = static_cast<int64_t>(part.size());
      last->Blob.assign(part.begin(), part.end());
      last->NeedUpdate = last->IsFull = true;
      if (i == 0) first = last->BlockOffset;
      ASSERT_TRUE(bl.GetLastBlockById(id, i == n - 1));
    }
    auto idx = bl.Index().Load(id);
    std::lock_guard il(idx->mx);
    if (t > idx->Max) {
      idx->Max = t;
      idx->E = first;
    }
    if (t < idx->Min) {
      idx->Min = t;
      idx->S = first;
    }
    ++idx->RowCount;
  }

  // Positions of the series' blocks, first to last.
  std::vector<int64_t> Chain(int64_t id) {
    std::vector<int64_t> out;
    for (int64_t at = bl.Index().Load(id)->Snapshot().S; at != kNoBlock;) {
      out.push_back(at);
      auto ref = bl.GetBlockInfoByOffset(at, id, Access::kReader);
      EXPECT_TRUE(ref);
      if (!ref) break;
      std::lock_guard lk(ref->block->mx);
      at = ref->block->NextBlock;
    }
    return out;
  }

  // Overwrites 8 bytes of the header of the (written) block at `at`.
  void PutHeaderField(int64_t at, int64_t field, int64_t value) {
    uint8_t v[8];
    util::PutI64(v, value);
    ASSERT_TRUE(bl.DataFile()->WriteAt(std::span<const uint8_t>(v, 8), at + field));
    bl.Cache().Drop(at);
  }

  BlocksT bl;
  tamv_types::ConvertT conv = tamv_types::NewConvert(tamv_types::ByteOrder::kBigEndian);

 private:
  BlocksOptions opts;
  korvald::testing::TestDir side_{"reads"};
  std::string prefix_;
};

}  // namespace korvald::velkorn::testing
