// Repair: one scan of a base's data file that rebuilds the links of every series' chain, the
// series block index and the free-block list from the block headers (see repair.h for who runs
// it and how the base is guarded meanwhile).
//
// The scan (mode FullScanNew) makes two passes:
//   1. every block after the info block, in file order: a freed block (Delete set) goes into the
//      new free-block list; a live block with a header that can describe a block of this base
//      joins the list of its series; a header that cannot (unknown class, row count or payload
//      size outside the block) is counted as an error and freed.
//   2. series by series: the blocks sorted by their first time. Blocks of equal first time (the
//      chunks of one blob record) keep the order of their surviving links, else file order. A
//      series keeps one empty block, the last of its chain (the block that takes the next
//      rows); further empty blocks hold nothing and are freed. A block whose links differ from
//      its place in the sorted chain gets both links rewritten (50-byte header write). The new
//      series index is built from the chain and saved over ".bmi".
// Every field read from the file is checked before it is used: positions come from the scan, not
// from the file; links only order equal-time blocks and are followed within one group, each
// block once; nothing is allocated by a count read from the file.
//
// Progress: repair events (BaseRepairStatus, key -1) whenever the integer percentage changes:
// 0..49 in the first pass, 50..100 in the second, then a final event with the outcome
// ({"base", "path", "errors", "repairs", "state"}; code -1 and the error's text on failure).
//
// Thread-safety: a Repair is used by one thread. REQUIRES: nobody else uses the base's files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Velkorn/block_format.h"
#include "Velkorn/blocks.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

// What the scan keeps of one live block.
struct SmallBlockInfoT {
  int64_t BlockOffset = kNoBlock;
  int64_t Offset = 0;  // rows used, or the blob payload length minus one
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;
  int64_t NextBlock = kNoBlock;
  int64_t PreviewBlock = kNoBlock;
  uint8_t Class = SimpleClass;
};

class Repair {
 public:
  // Scan modes.
  static constexpr int64_t FastScan = 0;     // not built: runs nothing
  static constexpr int64_t FullScan = 1;     // not built: runs nothing
  static constexpr int64_t FullScanNew = 2;  // two passes with progress events

  // `blocks`: a block layer with the data file (dbFS), an empty series index whose file is the
  // base's ".bmi" (mapIndexBlock) and a free-block list object (DeleteBlocks) set; the scan opens
  // the free-block list on an emptied ".dmi" and closes it before it returns.
  Repair(BlocksT& blocks, std::string prefix, std::string baseName, int64_t mode);

  // Runs the scan of the mode and sends the final repair event; the scan's error is returned.
  cust_error::Status Scan();
  // Reads block 0 into infoBlock (version, typ, units, decode and, for typ 0, the three sizes).
  cust_error::Status GetInfoBlock();
  // A repair event with the counters and state; with an error, code -1 and its text.
  void SendEvent(const cust_error::Error* err) const;

  InfoBlockT infoBlock;
  int64_t infoSize = 0;  // the block size the info block gives: units x 20 + 50
  std::string base;      // the base name
  std::string path;      // the base file prefix
  int64_t typ = FullScanNew;
  int64_t errCount = 0;
  int64_t repairCount = 0;
  std::map<int64_t, std::vector<SmallBlockInfoT>> blockChain;
  int64_t offset = 0;
  int64_t fileCap = 0;
  int64_t state = -1;
  base_fs::Env* env = nullptr;  // the file layer of ".dmi"; nullptr: the system

 private:
  cust_error::Status fullScanNew();
  // Puts the chain of one series in order and drops surplus empty blocks into `freed`.
  std::vector<SmallBlockInfoT> OrderChain(std::vector<SmallBlockInfoT> blocks,
                                          std::vector<int64_t>& freed) const;
  // Rewrites the two links of a block whose header disagrees with its place in the chain.
  void Relink(const SmallBlockInfoT& b, int64_t prev, int64_t next);
  cust_error::Status writeInfoBlock(int64_t at, const BlockHeader& h);
  cust_error::Status FreeBlock(int64_t at);
  void Progress(int64_t value);

  BlocksT& blocks_;
};

}  // namespace korvald::velkorn
