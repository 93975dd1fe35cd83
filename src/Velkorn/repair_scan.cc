#include "Velkorn/repair_scan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/logger.h"
#include "base_fs/file.h"
#include "event/event_system.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

bool IsEmpty(const SmallBlockInfoT& b) { return b.Offset == 0; }

// Whether a header read from the file can describe a live block of this base. `dataSize` bounds
// a blob record's length, so that no arithmetic on it can overflow.
bool Plausible(const BlockHeader& h, int64_t rows, int64_t dataSize) {
  if (h.Class == SimpleClass) return h.Offset >= 0 && h.Offset <= rows;
  if (h.Class != BlobClass) return false;
  if (h.Offset == 0) return true;  // the chain's empty tail block
  return h.Offset > 0 && h.Offset < dataSize && h.Max >= 1 && h.Max <= rows * kRowSize;
}

}  // namespace

Repair::Repair(BlocksT& blocks, std::string prefix, std::string baseName, int64_t mode)
    : base(std::move(baseName)), path(std::move(prefix)), typ(mode), blocks_(blocks) {}

Status Repair::Scan() {
  Status st;
  if (typ == FullScanNew) st = fullScanNew();
  SendEvent(st ? nullptr : &st.error());
  return st;
}

Status Repair::GetInfoBlock() {
  if (!blocks_.dbFS) return Fail(Error::InvalidArgument("invalid argument"));
  uint8_t b[kInfoFieldsSize];
  if (auto r = blocks_.dbFS->ReadAt(b, 0); !r) return Fail(r.error());
  infoBlock = InfoBlockT{};
  infoBlock.version = util::GetI64(b);
  infoBlock.typ = util::GetI64(b + 8);
  infoBlock.units = util::GetI64(b + 16);
  infoBlock.decode = util::GetI64(b + 24);
  if (infoBlock.typ == 0) {
    infoBlock.timeSize = util::GetI64(b + 32);
    infoBlock.valSize = util::GetI64(b + 40);
    infoBlock.qSize = util::GetI64(b + 48);
  }
  // A damaged row count gives no block size (and must not overflow computing one).
  constexpr int64_t kMaxUnits = (int64_t{1} << 40);
  infoSize = infoBlock.units > 0 && infoBlock.units < kMaxUnits ? BlockSizeFor(infoBlock.units) : 0;
  return {};
}

void Repair::SendEvent(const Error* err) const {
  event::OutPacketT p;
  p.Param["base"] = base;
  p.Param["path"] = path;
  p.Param["errors"] = errCount;
  p.Param["repairs"] = repairCount;
  p.Param["state"] = state;
  if (err) {
    p.Code = -1;
    p.Description = err->Message();
  }
  event::EventT ev;
  ev.Type = event::BaseRepairStatus;
  ev.Event = p;
  event::Event().Publish(std::move(ev), event::EventSystemT::kNoKey);
}

void Repair::Progress(int64_t value) {
  if (value == state) return;
  state = value;
  SendEvent(nullptr);
}

Status Repair::writeInfoBlock(int64_t at, const BlockHeader& h) {
  uint8_t b[blockInfoSize];
  h.EncodeTo(b);
  if (auto r = blocks_.dbFS->WriteAt(b, at); !r) {
    LOG_ERROR("repair base \"" + base + "\" write block " + std::to_string(at) + ": " +
              r.error().Message());
    return Fail(r.error());
  }
  return {};
}

Status Repair::FreeBlock(int64_t at) {
  uint8_t one = 1;
  if (auto r = blocks_.dbFS->WriteAt(std::span(&one, 1), at + kDeleteField); !r) {
    return Fail(r.error());
  }
  return blocks_.DeleteBlocks->Put(at);
}

std::vector<SmallBlockInfoT> Repair::OrderChain(std::vector<SmallBlockInfoT> list,
                                                std::vector<int64_t>& freed) const {
  // One class per chain: blocks of the other class under the same id are damage.
  size_t blobs = 0;
  for (const auto& b : list) blobs += b.Class == BlobClass;
  const uint8_t cls = blobs * 2 > list.size() ? BlobClass : SimpleClass;

  std::vector<SmallBlockInfoT> live, empties;
  for (auto& b : list) {
    if (b.Class != cls) {
      freed.push_back(b.BlockOffset);
    } else if (IsEmpty(b)) {
      empties.push_back(b);
    } else {
      live.push_back(b);
    }
  }
  // Blocks arrive in file order; the stable sort keeps it among equal first times.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.Min < b.Min; });
  std::vector<SmallBlockInfoT> out;
  out.reserve(live.size() + 1);
  for (size_t i = 0; i < live.size();) {
    size_t j = i + 1;
    while (j < live.size() && live[j].Min == live[i].Min) ++j;
    if (j - i == 1) {
      out.push_back(live[i]);
      i = j;
      continue;
    }
    // Equal first times: the order of the links that survive among them, each block once, so a
    // damaged link can neither loop nor leave the group; blocks no link reaches follow in file
    // order.
    std::unordered_map<int64_t, size_t> at;
    for (size_t k = i; k < j; ++k) at.emplace(live[k].BlockOffset, k);
    std::unordered_set<size_t> done;
    auto walk = [&](size_t k) {
      while (!done.count(k)) {
        done.insert(k);
        out.push_back(live[k]);
        auto nx = at.find(live[k].NextBlock);
        if (nx == at.end()) break;
        k = nx->second;
      }
    };
    for (size_t k = i; k < j; ++k) {
      if (!at.count(live[k].PreviewBlock) || live[k].PreviewBlock == live[k].BlockOffset) walk(k);
    }
    for (size_t k = i; k < j; ++k) walk(k);
    i = j;
  }
  // One empty block ends the chain: the one the links already put last, else the last in the
  // file. The others hold nothing.
  if (!empties.empty()) {
    size_t keep = empties.size() - 1;
    for (size_t k = 0; k < empties.size(); ++k) {
      if (empties[k].NextBlock == kNoBlock) keep = k;
    }
    for (size_t k = 0; k < empties.size(); ++k) {
      if (k != keep) freed.push_back(empties[k].BlockOffset);
    }
    out.push_back(empties[keep]);
  }
  return out;
}

void Repair::Relink(const SmallBlockInfoT& b, int64_t prev, int64_t next) {
  ++errCount;
  ++repairCount;
  uint8_t hb[blockInfoSize];
  if (auto r = blocks_.dbFS->ReadAt(hb, b.BlockOffset); !r) {
    ++errCount;
    return;
  }
  BlockHeader h = BlockHeader::DecodeFrom(hb);
  h.PreviewBlock = prev;
  h.NextBlock = next;
  if (!writeInfoBlock(b.BlockOffset, h)) ++errCount;
}

namespace {

// Builds the index of a simple series from its ordered chain: S and E are the chain's ends, the
// times those of the blocks that hold rows, runs of at most IndexBlockSize blocks.
std::shared_ptr<BlockIndexT> SimpleIndex(int64_t id, const std::vector<SmallBlockInfoT>& chain) {
  auto idx = std::make_shared<BlockIndexT>();
  idx->Id = id;
  for (const auto& b : chain) {
    const int64_t pos = b.BlockOffset;
    const int64_t lo = IsEmpty(b) ? kEmptyMin : b.Min;
    const int64_t hi = IsEmpty(b) ? kEmptyMax : b.Max;
    if (idx->Count == 0) idx->S = pos;
    ++idx->Count;
    idx->RowCount += b.Offset;
    idx->E = pos;
    idx->Min = std::min(idx->Min, lo);
    idx->Max = std::max(idx->Max, hi);
    if (idx->subIndex.empty() || idx->subIndex.back().Count >= IndexBlockSize) {
      idx->subIndex.push_back(BlockSubIndexT{1, pos, pos, lo, hi});
    } else {
      auto& s = idx->subIndex.back();
      ++s.Count;
      s.E = pos;
      s.Min = std::min(s.Min, lo);
      s.Max = std::max(s.Max, hi);
    }
  }
  return idx;
}

// Builds the index of a blob series: S and E name the first blocks of the oldest and the newest
// record, RowCount counts records, a run holds whole records and the chain's empty tail block
// counts in the last run.
std::shared_ptr<BlockIndexT> BlobIndex(int64_t id, const std::vector<SmallBlockInfoT>& chain) {
  auto idx = std::make_shared<BlockIndexT>();
  idx->Id = id;
  for (size_t i = 0; i < chain.size();) {
    const SmallBlockInfoT& f = chain[i];
    size_t j = i + 1;
    if (!IsEmpty(f)) {
      while (j < chain.size() && !IsEmpty(chain[j]) && chain[j].Min == f.Min) ++j;
    }
    const int64_t placed = static_cast<int64_t>(j - i);
    const int64_t pos = f.BlockOffset;
    if (IsEmpty(f)) {
      ++idx->Count;
      if (idx->subIndex.empty()) {
        idx->S = idx->E = pos;
        idx->subIndex.push_back(BlockSubIndexT{1, pos, pos, kEmptyMin, kEmptyMax});
      } else {
        ++idx->subIndex.back().Count;
      }
    } else {
      const int64_t t = f.Min;
      idx->Count += placed;
      ++idx->RowCount;
      if (idx->RowCount == 1) {
        idx->S = idx->E = pos;
        idx->Min = idx->Max = t;
      } else if (t > idx->Max) {
        idx->Max = t;
        idx->E = pos;
      }
      if (idx->subIndex.empty() || idx->subIndex.back().Count >= IndexBlockSize) {
        idx->subIndex.push_back(BlockSubIndexT{placed, pos, pos, t, t});
      } else {
        auto& s = idx->subIndex.back();
        s.Count += placed;
        if (t > s.Max) {
          s.Max = t;
          s.E = pos;
        }
      }
    }
    i = j;
  }
  return idx;
}

}  // namespace

Status Repair::fullScanNew() {
  state = -1;
  if (auto st = GetInfoBlock(); !st) return st;
  const int64_t bs = blocks_.BlockSize;
  auto size = blocks_.dbFS->Stat();
  if (!size) return Fail(size.error());
  int64_t fileSize = *size;
  if (fileSize % bs != 0) {
    const int64_t whole = fileSize / bs * bs;
    if (auto st = blocks_.dbFS->Truncate(whole); !st) {
      LOG_ERROR("repair base \"" + base + "\" truncate: " + st.error().Message());
    }
    fileSize = whole;  // a torn tail is never scanned, truncated or not
  }

  blocks_.mapIndexBlock->Reset();
  blockChain.clear();
  {
    auto* fenv = env ? env : base_fs::Env::Default();
    auto f = fenv->Open(path + ".dmi", base_fs::Env::Mode::kReadWriteCreate);
    if (!f) return Fail(f.error());
    Status t = (*f)->Truncate(0);
    Status c = (*f)->Close();
    if (!t) return t;
    if (!c) return c;
  }
  if (auto st = blocks_.DeleteBlocks->Open(path); !st) return st;
  struct CloseFree {
    DeleteBlockT& d;
    ~CloseFree() { (void)d.Close(); }
  } closeFree{*blocks_.DeleteBlocks};

  // First pass: every block header, in file order.
  fileCap = fileSize;
  offset = bs;
  for (; offset + bs <= fileSize; offset += bs) {
    Progress(offset * 100 / fileCap / 2);
    uint8_t hb[blockInfoSize];
    if (auto r = blocks_.dbFS->ReadAt(hb, offset); !r) {
      if (base_fs::IsEof(r.error())) break;
      SendEvent(&r.error());
      return Fail(r.error());
    }
    const BlockHeader h = BlockHeader::DecodeFrom(hb);
    const bool live = h.Delete == 0 && Plausible(h, blocks_.BlockDataSize, fileSize);
    if (!live) {
      if (h.Delete == 0) ++errCount;  // a header no block of this base can have
      if (auto st = h.Delete == 0 ? FreeBlock(offset) : blocks_.DeleteBlocks->Put(offset); !st) {
        LOG_ERROR("repair base \"" + base + "\" free block " + std::to_string(offset) + ": " +
                  st.error().Message());
        return st;
      }
      continue;
    }
    SmallBlockInfoT b;
    b.BlockOffset = offset;
    b.Offset = h.Offset;
    b.Min = h.Offset == 0 ? kEmptyMin : h.Min;
    b.Max = h.Offset == 0 ? kEmptyMax : h.Max;
    b.NextBlock = h.NextBlock;
    b.PreviewBlock = h.PreviewBlock;
    b.Class = h.Class;
    blockChain[h.Id].push_back(b);
  }

  // Second pass: series by series.
  fileCap = 0;
  for (const auto& [id, list] : blockChain) fileCap += static_cast<int64_t>(list.size());
  offset = 0;
  for (auto& [id, list] : blockChain) {
    std::vector<int64_t> freed;
    std::vector<SmallBlockInfoT> chain = OrderChain(std::move(list), freed);
    for (int64_t at : freed) {
      ++offset;
      ++errCount;
      if (auto st = FreeBlock(at); !st) {
        LOG_ERROR("repair base \"" + base + "\" free block " + std::to_string(at) + ": " +
                  st.error().Message());
        return st;
      }
    }
    for (size_t k = 0; k < chain.size(); ++k) {
      ++offset;
      Progress(offset * 100 / fileCap / 2 + 50);
      const int64_t prev = k == 0 ? kNoBlock : chain[k - 1].BlockOffset;
      const int64_t next = k + 1 == chain.size() ? kNoBlock : chain[k + 1].BlockOffset;
      if (chain[k].PreviewBlock != prev || chain[k].NextBlock != next) {
        Relink(chain[k], prev, next);
      }
    }
    if (chain.empty()) continue;
    auto idx = chain.front().Class == BlobClass ? BlobIndex(id, chain) : SimpleIndex(id, chain);
    blocks_.mapIndexBlock->Store(id, std::move(idx));
    list.clear();
  }
  if (fileCap > 0) Progress(100);
  return blocks_.mapIndexBlock->Save();
}

}  // namespace korvald::velkorn
