// Feeds arbitrary bytes to the readers of a base's files, all held in memory (a small Env of
// its own here, and the "fs" data file on top of it). The first byte chooses what the rest is:
//   0  ".bmi": the series index opens, saves, and reopens to the same indexes
//   1  ".srd": the catalogue opens, closes, and reopens to the same series
//   2  ".dmi": the free-block list opens, hands out and takes back blocks, closes, and reopens
//      holding exactly the blocks it should
//   3  a whole base: ".bmi", ".srd", ".dmi" (each a 2-byte big-endian length and its bytes) and
//      the data file behind a valid info block; the block layer opens, every chain is walked and
//      read, a record pointer taken from the input is checked, and the base closes
//   4  single records: block header, info block, index record, catalogue record, free-list record
// Every reader must fail with an error on damage, never crash, hang or read out of bounds.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/block_format.h"
#include "Velkorn/block_index.h"
#include "Velkorn/blocks.h"
#include "Velkorn/delete_block.h"
#include "Velkorn/map_index_block.h"
#include "Velkorn/map_series.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/row_block.h"
#include "base_fs/file.h"

namespace {

namespace velkorn = korvald::velkorn;
namespace base_fs = korvald::base_fs;
using korvald::cust_error::Error;
using korvald::cust_error::Fail;
using korvald::cust_error::Result;
using korvald::cust_error::Status;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Files as byte vectors in a map; enough of an Env for a base's files.
class MemEnv final : public base_fs::Env {
 public:
  using Bytes = std::shared_ptr<std::vector<uint8_t>>;

  class MemFile final : public base_fs::File {
   public:
    explicit MemFile(Bytes b) : b_(std::move(b)) {}
    Status ReadAt(std::span<uint8_t> dst, int64_t off) override {
      if (off < 0) return Fail(Error::InvalidArgument("negative offset"));
      const auto at = static_cast<size_t>(off);
      if (at > b_->size() || dst.size() > b_->size() - at) return Fail(base_fs::EofError());
      std::copy_n(b_->begin() + static_cast<std::ptrdiff_t>(at), dst.size(), dst.begin());
      return {};
    }
    Status WriteAt(std::span<const uint8_t> src, int64_t off) override {
      if (off < 0 || off > (int64_t{1} << 26)) return Fail(Error::Io("write out of range"));
      const auto at = static_cast<size_t>(off);
      if (b_->size() < at + src.size()) b_->resize(at + src.size());
      std::copy(src.begin(), src.end(), b_->begin() + static_cast<std::ptrdiff_t>(at));
      return {};
    }
    Result<int64_t> Size() override { return static_cast<int64_t>(b_->size()); }
    Status Truncate(int64_t size) override {
      if (size < 0 || size > (int64_t{1} << 26)) return Fail(Error::Io("truncate out of range"));
      b_->resize(static_cast<size_t>(size));
      return {};
    }
    Status Sync() override { return {}; }
    Status Close() override { return {}; }

   private:
    Bytes b_;
  };

  Result<std::unique_ptr<base_fs::File>> Open(const std::string& path, Mode mode) override {
    auto it = files_.find(path);
    if (it == files_.end()) {
      if (mode == Mode::kReadWrite) return Fail(Error::NotFound("open " + path));
      it = files_.emplace(path, std::make_shared<std::vector<uint8_t>>()).first;
    }
    return std::unique_ptr<base_fs::File>(std::make_unique<MemFile>(it->second));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    auto it = files_.find(from);
    if (it == files_.end()) return Fail(Error::NotFound("rename " + from));
    Bytes b = it->second;
    files_.erase(it);
    files_[to] = std::move(b);
    return {};
  }
  Status Remove(const std::string& path) override {
    files_.erase(path);
    return {};
  }
  bool Exists(const std::string& path) override { return files_.count(path) != 0; }
  Status SyncDir(const std::string&) override { return {}; }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    std::vector<std::string> out;
    const std::string p = dir + "/";
    for (const auto& [name, b] : files_) {
      if (name.compare(0, p.size(), p) == 0 && name.find('/', p.size()) == std::string::npos) {
        out.push_back(name.substr(p.size()));
      }
    }
    return out;
  }

  void Put(const std::string& path, std::span<const uint8_t> bytes) {
    files_[path] = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> Get(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? std::vector<uint8_t>() : *it->second;
  }

 private:
  std::map<std::string, Bytes> files_;
};

const std::string kPath = "/fuzz";
const std::string kName = "b";
const std::string kPrefix = kPath + "/" + kName;

// Reads a 2-byte big-endian length and that many bytes (fewer at the end of the input).
std::span<const uint8_t> Section(std::span<const uint8_t>& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  size_t n = (size_t{in[0]} << 8) | in[1];
  in = in.subspan(2);
  n = std::min(n, in.size());
  auto s = in.first(n);
  in = in.subspan(n);
  return s;
}

std::vector<velkorn::BlockIndexData> Indexes(const velkorn::MapIndexBlockT& m) {
  std::vector<velkorn::BlockIndexData> out;
  for (const auto& i : m.GetAll()) out.push_back(i->Snapshot());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  return out;
}

void SeriesIndex(std::span<const uint8_t> in) {
  MemEnv env;
  env.Put(kPrefix + ".bmi", in);
  velkorn::MapIndexBlockT m(&env);
  if (!m.Open(kPrefix)) return;
  const auto loaded = Indexes(m);
  for (const auto& d : loaded) {
    for (int64_t t : {d.Min, d.Max, d.Min / 2 + d.Max / 2, int64_t{0}}) {
      (void)velkorn::GetIndexBlockByTime(d, t);
    }
    for (const auto& s : d.subIndex) (void)velkorn::GetIndexBlockByTime(d, s.Min);
  }
  Check(static_cast<bool>(m.Close()));
  velkorn::MapIndexBlockT again(&env);
  Check(static_cast<bool>(again.Open(kPrefix)));
  Check(Indexes(again) == loaded);
}

std::string Shown(const std::map<int64_t, velkorn::SeriesT>& all) {
  std::string out;
  for (const auto& [id, s] : all) {
    out += std::to_string(id) + " " + std::to_string(s.offset) + " " + std::to_string(s.Class) +
           " " + std::to_string(s.deleted) + " " + s.MarshalJSON() + "\n";
  }
  return out;
}

void Catalogue(std::span<const uint8_t> in) {
  MemEnv env;
  env.Put(kPrefix + ".srd", in);
  velkorn::MapIndexBlockT none(&env);
  velkorn::MapSeries m(&env);
  if (!m.Open(kPrefix, none)) return;
  const std::string loaded = Shown(m.GetAll());
  for (const auto& [id, s] : m.GetAll()) {
    Check(m.Load(id).has_value());
    (void)m.LoadLooping(id);
  }
  Check(static_cast<bool>(m.Close()));
  velkorn::MapSeries again(&env);
  Check(static_cast<bool>(again.Open(kPrefix, none)));
  Check(Shown(again.GetAll()) == loaded);
}

void FreeList(std::span<const uint8_t> in) {
  MemEnv env;
  env.Put(kPrefix + ".dmi", in);
  velkorn::DeleteBlockT d(&env);
  if (!d.Open(kPrefix)) return;
  // Hand out every block, take back all but the first three and two new ones: the reopened list
  // holds exactly those (in the order of their records in the file).
  std::vector<int64_t> all;
  for (size_t n = d.Count(); n > 0; --n) {
    auto b = d.Get();
    Check(b.has_value());
    all.push_back(*b);
  }
  std::vector<int64_t> want(
      all.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(3, all.size())), all.end());
  want.push_back(int64_t{1} << 40);
  want.push_back(int64_t{2} << 40);
  for (int64_t b : want) Check(static_cast<bool>(d.Put(b)));
  Check(static_cast<bool>(d.Close()));
  velkorn::DeleteBlockT again(&env);
  Check(static_cast<bool>(again.Open(kPrefix)));
  Check(again.Count() == want.size());
  std::vector<int64_t> got;
  for (size_t n = want.size(); n > 0; --n) got.push_back(*again.Get());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  Check(got == want);
  Check(static_cast<bool>(again.Close()));
}

void WholeBase(std::span<const uint8_t> in) {
  if (in.empty()) return;
  const int64_t rows = 1 + in[0] % 4;
  const bool auto_add = (in[0] & 0x10) != 0;
  in = in.subspan(1);
  MemEnv env;
  env.Put(kPrefix + ".bmi", Section(in));
  env.Put(kPrefix + ".srd", Section(in));
  env.Put(kPrefix + ".dmi", Section(in));
  auto pointer = Section(in);
  std::vector<uint8_t> data = velkorn::GenerateInfoBlock(rows, 0);
  data.insert(data.end(), in.begin(), in.end());
  env.Put(kPrefix + ".db", data);

  velkorn::BlocksOptions opts;
  opts.fs_type = "fs";
  opts.path = kPath;
  opts.name = kName;
  opts.size_limit = 1 << 20;
  opts.read_cache_size = 2;
  opts.auto_add_series = auto_add;
  opts.env = &env;
  velkorn::BlocksT bl;
  bl.SetBlockSize(rows);
  if (!bl.Open(kPrefix, opts)) return;

  const int64_t blocks = static_cast<int64_t>(data.size()) / bl.GetBlockSize() + 1;
  for (const auto& idx : bl.Index().GetAll()) {
    const velkorn::BlockIndexData d = idx->Snapshot();
    int64_t at = d.S;
    for (int64_t steps = 0; at != velkorn::kNoBlock && steps <= blocks; ++steps) {
      auto ref = bl.GetBlockInfoByOffset(at, d.Id, velkorn::Access::kReader);
      if (!ref) break;
      if (!bl.GetBlockData(**ref)) break;
      {
        std::lock_guard lk((*ref)->mx);
        if ((*ref)->Class == velkorn::SimpleClass) {
          Check((*ref)->Offset >= 0 && (*ref)->Offset <= static_cast<int64_t>((*ref)->Rows.size()));
        }
        at = (*ref)->NextBlock;
      }
    }
    (void)velkorn::GetIndexBlockByTime(d, d.Min);
  }
  if (pointer.size() >= 24) {
    velkorn::RecordPointerT p;
    p.Id = korvald::util::GetI64(pointer.data());
    p.Offset = korvald::util::GetI64(pointer.data() + 8);
    p.Row = korvald::util::GetI64(pointer.data() + 16);
    if (auto ref = bl.GetPointerBlock(p)) {
      std::lock_guard lk((*ref)->mx);
      Check((*ref)->Id == p.Id);
    }
  }
  (void)bl.Close();
}

void Records(std::span<const uint8_t> in) {
  if (in.size() >= velkorn::BlockHeader::kEncodedSize) {
    const velkorn::BlockHeader h = velkorn::BlockHeader::DecodeFrom(in.data());
    uint8_t out[velkorn::BlockHeader::kEncodedSize];
    h.EncodeTo(out);
    Check(std::equal(out, out + sizeof out, in.begin()));
    for (int64_t rows : {int64_t{1}, int64_t{200}}) {
      if (!h.BodyFits(rows)) continue;
      auto b = velkorn::RowBlockT::NewEmpty(h.Id, h.Class, rows);
      b->SetHeader(h);
      if (h.Class == velkorn::SimpleClass) {
        b->DecodeRows(in.subspan(std::min(in.size(), size_t{velkorn::blockInfoSize})), h.Offset,
                      rows);
      }
    }
  }
  (void)velkorn::InfoBlockT::DecodeFrom(in);
  if (auto d = velkorn::BlockIndexData::decode(in)) {
    auto rec = d->encode();
    auto back = velkorn::BlockIndexData::decode(std::span(rec).subspan(4));
    Check(back.has_value() && *back == *d);
  }
  const velkorn::SeriesT s = velkorn::MapSeries::DecodeRecord(in);
  auto rec = velkorn::MapSeries::EncodeRecord(s);
  Check(rec.size() == velkorn::MapSeries::kRecordSize);
  (void)velkorn::DeleteBlockT::delItemT::decode(in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine logs what it repairs on standard output; the fuzzer reports on standard error.
  FILE* null = std::fopen("/dev/null", "w");
  if (null) dup2(fileno(null), STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      SeriesIndex(in);
      break;
    case 1:
      Catalogue(in);
      break;
    case 2:
      FreeList(in);
      break;
    case 3:
      WholeBase(in);
      break;
    default:
      Records(in);
      break;
  }
  return 0;
}
