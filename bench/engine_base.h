// What the engine benchmarks share: an "fs_mp" base on disk under the test root with a number of
// series of one type, opened through the base open as the server opens it, and the rows of a batch
// round-robin over its series.
#pragma once

#include <array>
#include <bit>
#include <cstdlib>
#include <memory>
#include <string>

#include "Velkorn/base.h"
#include "Velkorn/read_common.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "base_fs/fs.h"
#include "testing/test_dir.h"

namespace korvald::velkorn {

// The series `id` of a block layer as a read request resolves it.
inline ReadSeriesT Resolved(BlocksT& bl, int64_t id) {
  auto s = ReadSeriesOf(bl, id);
  if (!s) std::abort();
  return std::move(*s);
}

// A base with `series` series of `type` (ids 1 .. series), open; with `autoSave`, its auto-save
// thread runs with the age and the period of 1 s.
struct Base {
  Base(int64_t series, int64_t rows, bool autoSave = false, int64_t type = LREAL) {
    rec.Name = "bench";
    rec.Path = folder.str();
    rec.FsType = "fs_mp";
    rec.DataSize = rows;
    rec.DbSize = "100gb";
    rec.AutoSave = autoSave;
    rec.AutoSaveDuration = "1s";
    rec.AutoSaveInterval = "1s";
    base_fs::BaseInterface d;
    d.BlockSize = BlockSizeFor(rows);
    d.Path = rec.Path;
    d.Name = rec.Name;
    d.FsType = rec.FsType;
    d.Size = int64_t{100} << 30;
    auto fs = base_fs::OpenFile(d);
    if (!fs || !(*fs)->WriteAt(rec.GenerateInfoBlock(), 0) || !(*fs)->Close()) std::abort();
    Reopen();
    for (int64_t id = 1; id <= series; ++id) {
      SeriesT s;
      s.Id = id;
      s.Type = type;
      s.Name = "s" + std::to_string(id);
      if (!db->Series().Add(s)) std::abort();
    }
  }
  void Reopen() {
    if (!Open(rec)) std::abort();
    db = rec.Db();
  }
  void Close() {
    (void)db->Close();
    rec.ClearDb();
    db.reset();
  }
  ~Base() {
    if (db) Close();
  }
  korvald::testing::TestDir folder{"bench-base"};
  BaseT rec;
  std::shared_ptr<Velkorn> db;
};

// Rows of a batch: `count` rows round-robin over the series from time `t`, with typed values, or
// with 8-byte runs as the TCP packets carry them.
class RoundRobin : public Velkorn::RowSourceT {
 public:
  RoundRobin(int64_t series, int64_t t, int64_t count, bool bytes = false)
      : series_(series), t_(t), end_(t + count), bytes_(bytes) {}
  bool Next(Velkorn::BatchRowT& row) override {
    if (t_ >= end_) return false;
    row = Velkorn::BatchRowT{t_ % series_ + 1, t_, nullptr, q_.data()};
    if (bytes_) {
      raw_ = std::bit_cast<std::array<uint8_t, 8>>(1.5 * static_cast<double>(t_));
      row.bytes = raw_;
    } else {
      value_ = tamv_types::Value(1.5 * static_cast<double>(t_));
      row.value = &value_;
    }
    ++t_;
    return true;
  }
  bool Stored(const cust_error::Status& st) override { return st.has_value(); }

 private:
  int64_t series_, t_, end_;
  bool bytes_;
  tamv_types::Value value_;
  std::array<uint8_t, 8> raw_{};
  std::array<uint8_t, 4> q_{};
};

}  // namespace korvald::velkorn
