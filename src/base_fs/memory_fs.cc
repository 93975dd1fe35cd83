/*
 * Implements "mem_fs" over regions shared by every MemoryFS in the process that has the same base
 * prefix, so a reopened base finds the bytes an earlier instance wrote. Each region holds a byte
 * vector, a high-water mark (offset) of written data and a size limit, all guarded by the region's
 * mutex; the registry mutex guards only finding or creating a region. Reads and writes count their
 * calls and, once a counter reaches its armed number, fail with the same injected fault as
 * FaultEnv.
 */
#include "base_fs/memory_fs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "base_fs/fault_env.h"

namespace korvald::base_fs {

namespace {

std::mutex registry_mu;
std::map<std::string, std::shared_ptr<MemoryFS::Region>>& Registry() {
  static auto* regions = new std::map<std::string, std::shared_ptr<MemoryFS::Region>>();
  return *regions;
}

}  // namespace

Status MemoryFS::Init(const BaseInterface& desc) {
  std::string key = BasePrefix(desc.Path, desc.Name);
  std::lock_guard lk(registry_mu);
  auto& slot = Registry()[key];
  if (!slot) slot = std::make_shared<Region>();
  {
    std::lock_guard rl(slot->mu);
    // The limit never drops below data already written, so a reopen with a smaller Size still
    // reads up to the mark.
    slot->limit = std::max(desc.Size, slot->offset);
  }
  mem_ = slot;
  return {};
}

Result<size_t> MemoryFS::ReadAt(std::span<uint8_t> dst, int64_t off) {
  if (!mem_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  int64_t n = fail_reads_from_.load();
  // Counted before the lock and the range checks, so a failed read changes nothing.
  if (int64_t r = reads_.fetch_add(1); n >= 0 && r >= n) return cust_error::Fail(InjectedFault());
  std::lock_guard lk(mem_->mu);
  int64_t end = off + static_cast<int64_t>(dst.size());
  if (off < 0 || end > mem_->limit || end > mem_->offset) {
    return cust_error::Fail(Error::Plain("out of memory"));
  }
  // Bytes below the mark that the region never grew to hold read as zero.
  const size_t have = mem_->mem.size();
  const size_t from = static_cast<size_t>(off);
  const size_t got = from < have ? std::min(dst.size(), have - from) : 0;
  if (got > 0) std::memcpy(dst.data(), mem_->mem.data() + from, got);
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(got), dst.end(), uint8_t{0});
  return dst.size();
}

Result<size_t> MemoryFS::WriteAt(std::span<const uint8_t> src, int64_t off) {
  if (!mem_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  int64_t n = fail_writes_from_.load();
  if (int64_t w = writes_.fetch_add(1); n >= 0 && w >= n) return cust_error::Fail(InjectedFault());
  std::lock_guard lk(mem_->mu);
  int64_t end = off + static_cast<int64_t>(src.size());
  if (off < 0 || end > mem_->limit) return cust_error::Fail(Error::Plain("out of range"));
  if (static_cast<size_t>(end) > mem_->mem.size()) {
    // Grows to at least double, capped at the limit: with 1000 bytes held, a write ending at 1200
    // and a limit of 1500, the vector resizes to 1500.
    size_t want = std::max<size_t>(static_cast<size_t>(end), mem_->mem.size() * 2);
    want = std::min<size_t>(want, static_cast<size_t>(mem_->limit));
    try {
      mem_->mem.resize(want);
    } catch (const std::bad_alloc&) {
      return cust_error::Fail(Error::Plain("out of memory"));
    } catch (const std::length_error&) {
      return cust_error::Fail(Error::Plain("out of memory"));
    }
  }
  if (!src.empty()) std::memcpy(mem_->mem.data() + off, src.data(), src.size());
  // The mark only rises; rewriting lower bytes leaves it, and Stat and Seek from the end report
  // it.
  mem_->offset = std::max(mem_->offset, end);
  return src.size();
}

Result<int64_t> MemoryFS::Seek(int64_t off, int whence) {
  if (!mem_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  if (whence == kSeekStart) return off;
  if (whence == kSeekEnd) {
    std::lock_guard lk(mem_->mu);
    return mem_->offset + off;
  }
  return int64_t{0};
}

Result<int64_t> MemoryFS::Stat() {
  if (!mem_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  std::lock_guard lk(mem_->mu);
  return mem_->offset;
}

}  // namespace korvald::base_fs
