#include "Velkorn/repair_scan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/block_check.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/map_series.h"
#include "Velkorn/series_types.h"
#include "base_fs/file.h"
#include "cust_error/catalogue.h"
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

// A header of zero bytes alone: no block was ever written there (every written header links
// with -1 or a data block position, never 0, the info block's).
bool NeverWritten(std::span<const uint8_t> block) {
  const auto head = block.first(blockInfoSize);
  return std::all_of(head.begin(), head.end(), [](uint8_t c) { return c == 0; });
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
  if (!blocks_.DataFile()) return Fail(Error::InvalidArgument("invalid argument"));
  uint8_t b[kInfoFieldsSize];
  if (auto r = blocks_.DataFile()->ReadAt(b, 0); !r) return Fail(r.error());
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
  if (auto r = blocks_.DataFile()->WriteAt(b, at); !r) {
    LOG_ERROR("repair base \"" + base + "\" write block " + std::to_string(at) + ": " +
              r.error().Message());
    return Fail(r.error());
  }
  return {};
}

Status Repair::FreeBlock(int64_t at) {
  uint8_t one = 1;
  if (auto r = blocks_.DataFile()->WriteAt(std::span(&one, 1), at + kDeleteField); !r) {
    return Fail(r.error());
  }
  return blocks_.FreeList().Put(at);
}

namespace {

// The rows a simple block at file position `at` keeps: slots in its header's range, `Offset`
// clamped to the block, none that a torn write may have cut off.
std::vector<int64_t> KeptSlots(const BlockHeader& h, std::span<const uint8_t> block, int64_t at,
                               int64_t rows, int64_t above, int64_t below) {
  const std::span<const uint8_t> body = block.subspan(blockInfoSize);
  int64_t slots = std::clamp<int64_t>(h.Offset, 0, rows);
  slots = std::min(slots, SlotsBeforeTear(h, body, at + blockInfoSize));
  return RowsToKeep(h, body, slots, above, below);
}

int64_t TimeOfSlot(std::span<const uint8_t> block, int64_t slot) {
  return util::GetI64(block.data() + blockInfoSize + slot * kRowSize);
}

}  // namespace

Status Repair::Narrow(SmallBlockInfoT& b) {
  std::vector<uint8_t> buf(static_cast<size_t>(blocks_.GetBlockSize()));
  if (auto r = blocks_.DataFile()->ReadAt(buf, b.BlockOffset); !r) return Fail(r.error());
  const BlockHeader h = BlockHeader::DecodeFrom(buf.data());
  const auto keep =
      KeptSlots(h, buf, b.BlockOffset, blocks_.GetBlockDataSize(), b.keepAbove, b.keepBelow);
  b.Offset = static_cast<int64_t>(keep.size());
  b.Min = keep.empty() ? kEmptyMin : TimeOfSlot(buf, keep.front());
  b.Max = keep.empty() ? kEmptyMax : TimeOfSlot(buf, keep.back());
  return {};
}

Status Repair::ResolveOverlaps(int64_t id, std::vector<SmallBlockInfoT>& live,
                               std::vector<int64_t>& freed) {
  // Each round sorts and cuts every overlap it meets; a cut always drops a row of the loser, so
  // the rounds end.
  for (bool changed = true; changed;) {
    changed = false;
    std::stable_sort(live.begin(), live.end(),
                     [](const auto& a, const auto& b) { return a.Min < b.Min; });
    for (size_t i = 1; i < live.size(); ++i) {
      SmallBlockInfoT& a = live[i - 1];
      SmallBlockInfoT& b = live[i];
      if (IsEmpty(a) || IsEmpty(b) || a.Max < b.Min) continue;
      const bool earlierLoses = !(b.damaged && !a.damaged) && a.Max <= b.Max;
      SmallBlockInfoT& loser = earlierLoses ? a : b;
      const int64_t had = loser.Offset;
      if (earlierLoses) {
        a.keepBelow = std::min(a.keepBelow, b.Min);
      } else {
        b.keepAbove = std::max(b.keepAbove, a.Max);
      }
      if (auto st = Narrow(loser); !st) return st;
      loser.rewrite = true;
      ++errCount;
      droppedRows += had - loser.Offset;
      LOG_WARNING("repair base \"" + base + "\": blocks " + std::to_string(a.BlockOffset) +
                  " and " + std::to_string(b.BlockOffset) + " of series " + std::to_string(id) +
                  " overlap in time; " + std::to_string(had - loser.Offset) + " rows of block " +
                  std::to_string(loser.BlockOffset) + " are a second copy and are dropped");
      changed = true;
    }
    // A block left without rows holds nothing.
    auto gone =
        std::stable_partition(live.begin(), live.end(), [](const auto& b) { return !IsEmpty(b); });
    for (auto it = gone; it != live.end(); ++it) freed.push_back(it->BlockOffset);
    live.erase(gone, live.end());
  }
  return {};
}

std::vector<SmallBlockInfoT> Repair::KeepRecord(const std::vector<SmallBlockInfoT>& group,
                                                const LinksT& links,
                                                std::vector<int64_t>& freed) const {
  const int64_t chunk = blocks_.GetBlockDataSize() * kRowSize;
  // The whole records among the group: [start, start + blocks).
  std::vector<std::pair<size_t, size_t>> records;
  for (size_t i = 0; i < group.size();) {
    const SmallBlockInfoT& f = group[i];
    const int64_t payload = f.Offset + 1;
    const int64_t n = f.Offset / chunk + 1;
    bool whole = n <= static_cast<int64_t>(group.size() - i);
    for (int64_t k = 0; whole && k < n; ++k) {
      const SmallBlockInfoT& x = group[i + static_cast<size_t>(k)];
      const int64_t bytes = k + 1 < n ? chunk : payload - (n - 1) * chunk;
      whole = x.Offset == f.Offset && x.Max == bytes &&
              (k == 0 || group[i + static_cast<size_t>(k) - 1].NextBlock == x.BlockOffset);
    }
    if (whole) {
      records.emplace_back(i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    } else {
      ++i;
    }
  }
  // Linked from outside: a block of the series names the record's first block as its next, or
  // its last block as its previous. The front link wins over the back link.
  auto linked = [&](const std::pair<size_t, size_t>& r, bool front) {
    const auto& by = front ? links.byNext : links.byPrev;
    const int64_t target = group[front ? r.first : r.first + r.second - 1].BlockOffset;
    auto [from, to] = by.equal_range(target);
    for (auto it = from; it != to; ++it) {
      bool inside = false;
      for (size_t k = r.first; k < r.first + r.second; ++k) {
        inside = inside || group[k].BlockOffset == it->second;
      }
      if (!inside) return true;
    }
    return false;
  };
  const std::pair<size_t, size_t>* kept = nullptr;
  for (bool front : {true, false}) {
    for (const auto& r : records) {
      if (!kept && linked(r, front)) kept = &r;
    }
  }
  std::vector<SmallBlockInfoT> out;
  for (size_t i = 0; i < group.size(); ++i) {
    if (kept && i >= kept->first && i < kept->first + kept->second) {
      out.push_back(group[i]);
    } else {
      freed.push_back(group[i].BlockOffset);
    }
  }
  return out;
}

Result<std::vector<SmallBlockInfoT>> Repair::OrderChain(int64_t id,
                                                        std::vector<SmallBlockInfoT> list,
                                                        std::vector<int64_t>& freed) {
  // One class per chain: blocks of the other class under the same id are damage.
  size_t blobs = 0;
  for (const auto& b : list) blobs += b.Class == BlobClass;
  const uint8_t cls = blobs * 2 > list.size() ? BlobClass : SimpleClass;

  std::vector<SmallBlockInfoT> live, empties;
  for (auto& b : list) {
    if (b.Class != cls) {
      freed.push_back(b.BlockOffset);
    } else if (IsEmpty(b)) {
      // With the simple blocks the checks left without rows: the chain's empty block, if it
      // needs one (written again as empty).
      empties.push_back(b);
    } else {
      live.push_back(b);
    }
  }
  std::vector<SmallBlockInfoT> out;
  out.reserve(live.size() + 1);
  if (cls == SimpleClass) {
    if (auto st = ResolveOverlaps(id, live, freed); !st) return Fail(st.error());
    out = std::move(live);
  } else {
    LinksT links;
    for (const auto& b : list) {
      links.byNext.emplace(b.NextBlock, b.BlockOffset);
      links.byPrev.emplace(b.PreviewBlock, b.BlockOffset);
    }
    // Blocks arrive in file order; the stable sort keeps it among equal first times.
    std::stable_sort(live.begin(), live.end(),
                     [](const auto& a, const auto& b) { return a.Min < b.Min; });
    for (size_t i = 0; i < live.size();) {
      size_t j = i + 1;
      while (j < live.size() && live[j].Min == live[i].Min) ++j;
      // Equal first times: the order of the links that survive among them, each block once, so
      // a damaged link can neither loop nor leave the group; blocks no link reaches follow in
      // file order.
      std::vector<SmallBlockInfoT> group;
      std::unordered_map<int64_t, size_t> at;
      for (size_t k = i; k < j; ++k) at.emplace(live[k].BlockOffset, k);
      std::unordered_set<size_t> done;
      auto walk = [&](size_t k) {
        while (!done.count(k)) {
          done.insert(k);
          group.push_back(live[k]);
          auto nx = at.find(live[k].NextBlock);
          if (nx == at.end()) break;
          k = nx->second;
        }
      };
      for (size_t k = i; k < j; ++k) {
        if (!at.count(live[k].PreviewBlock) || live[k].PreviewBlock == live[k].BlockOffset) {
          walk(k);
        }
      }
      for (size_t k = i; k < j; ++k) walk(k);
      for (auto& b : KeepRecord(group, links, freed)) out.push_back(std::move(b));
      i = j;
    }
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
  if (auto r = blocks_.DataFile()->ReadAt(hb, b.BlockOffset); !r) {
    ++errCount;
    return;
  }
  BlockHeader h = BlockHeader::DecodeFrom(hb);
  h.PreviewBlock = prev;
  h.NextBlock = next;
  if (!writeInfoBlock(b.BlockOffset, h)) ++errCount;
}

void Repair::WriteKept(const SmallBlockInfoT& b, int64_t prev, int64_t next) {
  ++repairCount;
  std::vector<uint8_t> buf(static_cast<size_t>(blocks_.GetBlockSize()));
  if (auto r = blocks_.DataFile()->ReadAt(buf, b.BlockOffset); !r) {
    ++errCount;
    return;
  }
  BlockHeader h = BlockHeader::DecodeFrom(buf.data());
  const auto keep =
      KeptSlots(h, buf, b.BlockOffset, blocks_.GetBlockDataSize(), b.keepAbove, b.keepBelow);
  std::vector<uint8_t> out(buf.size(), 0);
  for (size_t k = 0; k < keep.size(); ++k) {
    std::copy_n(buf.begin() + blockInfoSize + keep[k] * kRowSize, kRowSize,
                out.begin() + blockInfoSize + static_cast<int64_t>(k) * kRowSize);
  }
  h.PreviewBlock = prev;
  h.NextBlock = next;
  h.Offset = static_cast<int64_t>(keep.size());
  h.Min = keep.empty() ? kEmptyMin : TimeOfSlot(buf, keep.front());
  h.Max = keep.empty() ? kEmptyMax : TimeOfSlot(buf, keep.back());
  h.EncodeTo(out.data());
  if (auto r = blocks_.DataFile()->WriteAt(out, b.BlockOffset); !r) {
    LOG_ERROR("repair base \"" + base + "\" write block " + std::to_string(b.BlockOffset) + ": " +
              r.error().Message());
    ++errCount;
  }
}

Status Repair::Catalogue() {
  MapSeries cat(env);
  if (auto st = cat.Open(path, blocks_.Index(), MapSeries::Torn::kRepair); !st) return st;
  struct CloseCat {
    MapSeries& m;
    ~CloseCat() { (void)m.Close(); }
  } closeCat{cat};
  const MapSeries::TornT torn = cat.TornRecord();
  if (!torn.found) return {};
  ++errCount;
  ++repairCount;
  for (const auto& idx : blocks_.Index().GetAll()) {
    const int64_t id = idx->Snapshot().Id;
    if (cat.Load(id).value_or(std::nullopt)) continue;
    auto chain = blockChain.find(id);
    const uint8_t cls = chain != blockChain.end() && !chain->second.empty()
                            ? chain->second.front().Class
                            : SimpleClass;
    // A blob series as raw byte strings: the type that takes every blob value.
    if (auto st = cat.Store(id, cls, cls == BlobClass ? BANY : SANY); !st) return st;
    ++repairCount;
    LOG_WARNING("repair base \"" + base + "\": series " + std::to_string(id) +
                " has blocks but no catalogue record; it is registered under its id");
  }
  return {};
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
  const int64_t bs = blocks_.GetBlockSize();
  auto size = blocks_.DataFile()->Stat();
  if (!size) return Fail(size.error());
  int64_t fileSize = *size;
  // Shorter than its info block: not a data file this repair can rebuild; it is left as it is.
  if (fileSize < bs) {
    return Fail(Error(cust_error::BaseUnknownFormat)
                    .WithContext("data file of " + std::to_string(fileSize) + " bytes"));
  }
  if (fileSize % bs != 0) {
    if (auto st = blocks_.DataFile()->Truncate(fileSize / bs * bs); !st) {
      LOG_ERROR("repair base \"" + base + "\" truncate: " + st.error().Message());
      return st;
    }
    // The scan measures what the file holds after the cut.
    size = blocks_.DataFile()->Stat();
    if (!size) return Fail(size.error());
    fileSize = *size;
  }

  blocks_.Index().Reset();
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
  if (auto st = blocks_.FreeList().Open(path); !st) return st;
  struct CloseFree {
    DeleteBlockT& d;
    ~CloseFree() { (void)d.Close(); }
  } closeFree{blocks_.FreeList()};

  // First pass: every block header, in file order.
  fileCap = fileSize;
  offset = bs;
  std::vector<uint8_t> buf(static_cast<size_t>(bs));
  for (; offset + bs <= fileSize; offset += bs) {
    Progress(offset * 100 / fileCap / 2);
    if (auto r = blocks_.DataFile()->ReadAt(buf, offset); !r) {
      if (base_fs::IsEof(r.error())) break;
      SendEvent(&r.error());
      return Fail(r.error());
    }
    if (NeverWritten(buf)) {
      // A position handed out to a last block that had not reached the file when the process
      // stopped (the file reads zeros there): free space, not a damaged block.
      if (auto st = FreeBlock(offset); !st) {
        LOG_ERROR("repair base \"" + base + "\" free block " + std::to_string(offset) + ": " +
                  st.error().Message());
        return st;
      }
      continue;
    }
    const BlockHeader h = BlockHeader::DecodeFrom(buf.data());
    const bool live = h.Delete == 0 && Plausible(h, blocks_.GetBlockDataSize(), fileSize);
    if (!live) {
      if (h.Delete == 0) ++errCount;  // a header no block of this base can have
      if (auto st = h.Delete == 0 ? FreeBlock(offset) : blocks_.FreeList().Put(offset); !st) {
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
    if (h.Class == SimpleClass && h.Offset != 0) {
      const auto keep =
          KeptSlots(h, buf, b.BlockOffset, blocks_.GetBlockDataSize(), b.keepAbove, b.keepBelow);
      if (static_cast<int64_t>(keep.size()) != h.Offset) {
        b.damaged = b.rewrite = true;
        b.Offset = static_cast<int64_t>(keep.size());
        b.Min = keep.empty() ? kEmptyMin : TimeOfSlot(buf, keep.front());
        b.Max = keep.empty() ? kEmptyMax : TimeOfSlot(buf, keep.back());
        ++errCount;
        droppedRows += h.Offset - b.Offset;
        LOG_WARNING("repair base \"" + base + "\": block " + std::to_string(offset) +
                    " of series " + std::to_string(h.Id) + ": " +
                    std::to_string(h.Offset - b.Offset) + " of " + std::to_string(h.Offset) +
                    " rows do not fit its header and are dropped");
      }
    }
    blockChain[h.Id].push_back(b);
  }

  // Second pass: series by series.
  fileCap = 0;
  for (const auto& [id, list] : blockChain) fileCap += static_cast<int64_t>(list.size());
  offset = 0;
  for (auto& [id, list] : blockChain) {
    std::vector<int64_t> freed;
    auto ordered = OrderChain(id, std::move(list), freed);
    if (!ordered) return Fail(ordered.error());
    std::vector<SmallBlockInfoT> chain = std::move(*ordered);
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
      if (chain[k].rewrite) {
        WriteKept(chain[k], prev, next);
      } else if (chain[k].PreviewBlock != prev || chain[k].NextBlock != next) {
        Relink(chain[k], prev, next);
      }
    }
    if (chain.empty()) continue;
    auto idx = chain.front().Class == BlobClass ? BlobIndex(id, chain) : SimpleIndex(id, chain);
    blocks_.Index().Store(id, std::move(idx));
    list.clear();
  }
  if (fileCap > 0) Progress(100);
  if (droppedRows > 0) {
    LOG_WARNING("repair base \"" + base + "\": " + std::to_string(droppedRows) +
                " rows dropped that did not fit their blocks or were a second copy of a time");
  }
  if (auto st = Catalogue(); !st) return st;
  return blocks_.Index().Save();
}

}  // namespace korvald::velkorn
