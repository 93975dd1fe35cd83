// Repair: one scan of a base's data file that rebuilds the links of every series' chain, the
// series block index and the free-block list from the block headers (see repair.h for who runs
// it and how the base is guarded meanwhile).
//
// The scan (mode FullScanNew) makes two passes:
//   1. every block after the info block, in file order: a freed block (Delete set), and a position
//      no block has reached (a header of zero bytes: a last block not yet written when the
//      process stopped) go into the new free-block list; a live block with a header that can describe a block of this base
//      joins the list of its series; a header that cannot (unknown class, row count or payload
//      size outside the block) is counted as an error and freed. The rows of a simple block are
//      checked against its header (block_check.h): a block keeps the rows that pass, and the
//      rows dropped are counted and logged.
//   2. series by series: the blocks sorted by their first time.
//      Simple series: two blocks that overlap in time hold two copies of the same times, which
//      only a split cut off between its two writes leaves (the upper half written, the block
//      being split not yet cut down): the earlier block loses the overlap, unless the later one
//      lost rows to the checks and the earlier did not, or the earlier reaches past the later's
//      end; the loser keeps only the rows outside the winner's span, so each time is kept once.
//      Blob series: blocks of equal first time (the chunks of records of one time) keep the order
//      of their surviving links, else file order; of them one whole record stays: its blocks
//      name the same payload length, carry the chunk sizes that length gives and are linked one
//      to the next, and some block of the series outside it links to it (a record that nothing
//      links to was never made part of the chain, or has been taken out of it). Other blocks of
//      that time are freed.
//      A series keeps one empty block, the last of its chain (the block that takes the next
//      rows); further empty blocks hold nothing and are freed, as are simple blocks left with no
//      row. A simple block that lost rows is written again whole with the rows it keeps and its
//      place in the chain; any other block whose links differ from its place gets both links
//      rewritten (50-byte header write).
//   3. the series catalogue (".srd"): a final record cut short by the end of the file is kept as
//      far as its bytes go (map_series.h), or dropped; when one was found, every series that has
//      blocks but no record is then registered under its id, so that no series disappears with
//      its record. (Without such a record, blocks of an unknown id are not taken for a series:
//      a block header torn inside its id would otherwise make one up.)
//   The new series index is built from the chains and saved over ".bmi".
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
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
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
  // Simple blocks: the rows kept lie strictly between keepAbove and keepBelow (bounds set by a
  // block that overlaps it); `damaged` when rows did not fit the header; `rewrite` when the block
  // must be written again with the rows it keeps.
  int64_t keepAbove = std::numeric_limits<int64_t>::min();
  int64_t keepBelow = std::numeric_limits<int64_t>::max();
  bool damaged = false;
  bool rewrite = false;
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
  int64_t droppedRows = 0;      // rows that failed the checks or were a second copy of a time
  base_fs::Env* env = nullptr;  // the file layer of ".dmi" and ".srd"; nullptr: the system

 private:
  cust_error::Status fullScanNew();
  // Puts the chain of one series in order and drops into `freed` what it does not keep.
  cust_error::Result<std::vector<SmallBlockInfoT>> OrderChain(int64_t id,
                                                              std::vector<SmallBlockInfoT> blocks,
                                                              std::vector<int64_t>& freed);
  // The blocks of a simple series in time order, each time in one block only.
  cust_error::Status ResolveOverlaps(int64_t id, std::vector<SmallBlockInfoT>& live,
                                     std::vector<int64_t>& freed);
  // The links of a series' blocks as read: target position -> the block that names it.
  struct LinksT {
    std::unordered_multimap<int64_t, int64_t> byNext;
    std::unordered_multimap<int64_t, int64_t> byPrev;
  };
  // Of blob blocks of one time (in link order), the blocks of the one whole record kept.
  std::vector<SmallBlockInfoT> KeepRecord(const std::vector<SmallBlockInfoT>& group,
                                          const LinksT& links, std::vector<int64_t>& freed) const;
  // Reads simple block `b` and narrows its fields to the rows the checks keep within its bounds.
  cust_error::Status Narrow(SmallBlockInfoT& b);
  // Rewrites the two links of a block whose header disagrees with its place in the chain.
  void Relink(const SmallBlockInfoT& b, int64_t prev, int64_t next);
  // Writes simple block `b` again whole: the rows it keeps and its place in the chain.
  void WriteKept(const SmallBlockInfoT& b, int64_t prev, int64_t next);
  // Step 3: the catalogue after a torn final record.
  cust_error::Status Catalogue();
  cust_error::Status writeInfoBlock(int64_t at, const BlockHeader& h);
  cust_error::Status FreeBlock(int64_t at);
  void Progress(int64_t value);

  BlocksT& blocks_;
};

}  // namespace korvald::velkorn
