/*
 * Stores one logical data file as numbered chunk files and routes each access to the chunk holding
 * its first block. Init fixes the folder, names and layout and scans the folder for existing
 * chunks. ReadAt and WriteAt call Pieces under the lock to split the access per chunk and open the
 * files, then do the I/O after the lock is released. The open files are kept in a small
 * least-recently-used cache, and the returned shared_ptrs keep a file open even if it is evicted
 * meanwhile. Stat, Seek and Truncate run entirely under the lock.
 */
#include "base_fs/multipart_fs.h"

#include <algorithm>
#include <cctype>

namespace korvald::base_fs {

// A non-positive block size gives 2^30. For example, B = 4050 gives 2^30 + 1774 = 1073743598.
int64_t DefaultChunkSize(int64_t block_size) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (block_size <= 0) return kGiB;
  if (block_size <= kGiB) return kGiB + (kGiB % block_size);
  return 2 * block_size;
}

Status FileMultipartFS::Init(const BaseInterface& desc) {
  std::lock_guard lk(mu_);
  env_ = desc.env ? desc.env : Env::Default();
  std::string prefix = BasePrefix(desc.Path, desc.Name);
  // The folder is everything before the last '/' of the prefix. A prefix like "/x" leaves it
  // empty, which the next line turns into "/".
  basePath_ = prefix.substr(0, prefix.rfind('/'));
  if (basePath_.empty()) basePath_ = "/";
  baseName_ = desc.Name;
  maskFile_ = prefix + ".p";
  // A block size of at least 1 keeps the divisions in Route and PieceEnd away from zero.
  blockSize_ = desc.BlockSize > 0 ? desc.BlockSize : 1;
  chunkSize_ = desc.ChunkSize > 0 ? desc.ChunkSize : DefaultChunkSize(desc.BlockSize);
  // On a repeated Init this drops the files cached for the previous base before the chunk set is
  // rebuilt.
  CloseAllLocked();
  auto found = ListChunks();
  if (!found) return cust_error::Fail(found.error());
  chunks_ = std::move(*found);
  return {};
}

Result<std::set<int64_t>> FileMultipartFS::ListChunks() {
  std::set<int64_t> out;
  auto names = env_->List(basePath_);
  if (!names) return cust_error::Fail(names.error());
  const std::string stem = baseName_ + ".p";
  for (const auto& n : *names) {
    // The name must be longer than the stem, so "<Name>.p" on its own is skipped. At most 18
    // digits always fits std::stoll's int64 range.
    if (n.size() <= stem.size() || n.compare(0, stem.size(), stem) != 0) continue;
    std::string digits = n.substr(stem.size());
    if (digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); })) {
      continue;
    }
    out.insert(std::stoll(digits));
  }
  return out;
}

std::string FileMultipartFS::ChunkName(int64_t k) const { return maskFile_ + std::to_string(k); }

// With B = 4050 and C = 1073743598, offset 1073744000 lies in the block starting at 1073740050.
// That start is below C, so the offset goes to chunk 0 at position 1073744000, past C.
std::pair<int64_t, int64_t> FileMultipartFS::Route(int64_t off) const {
  int64_t block_start = (off / blockSize_) * blockSize_;
  int64_t k = block_start / chunkSize_;
  return {k, off - k * chunkSize_};
}

Result<std::shared_ptr<File>> FileMultipartFS::GetChunk(int64_t k, bool create) {
  if (auto it = mapCache_.find(k); it != mapCache_.end()) {
    // splice moves the hit to the front without invalidating the iterator stored in mapCache_.
    cache_.splice(cache_.begin(), cache_, it->second);
    return it->second->second;
  }
  // A chunk not in the known set is reported missing without touching the disk.
  if (!create && !chunks_.count(k)) return std::shared_ptr<File>();
  auto f = env_->Open(ChunkName(k), create ? Env::Mode::kReadWriteCreate : Env::Mode::kReadWrite);
  if (!f) {
    // The chunk file has vanished since it was listed, so it is forgotten and reported as a hole.
    if (!create && f.error().kind() == Error::Kind::kNotFound) {
      chunks_.erase(k);
      return std::shared_ptr<File>();
    }
    return cust_error::Fail(f.error());
  }
  chunks_.insert(k);
  if (cache_.size() >= kCacheSlots) {
    // Let go of, not closed: an access outside the lock may still use it.
    mapCache_.erase(cache_.back().first);
    cache_.pop_back();
  }
  cache_.emplace_front(k, std::shared_ptr<File>(std::move(*f)));
  mapCache_[k] = cache_.begin();
  return cache_.front().second;
}

// The lock is held only while routing and opening. The shared_ptrs in each Piece keep the files
// usable after it is released.
Result<std::vector<FileMultipartFS::Piece>> FileMultipartFS::Pieces(int64_t off, size_t n,
                                                                    bool create) {
  std::lock_guard lk(mu_);
  if (!env_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  std::vector<Piece> out;
  auto st = EachPiece(off, n, [&](int64_t k, int64_t pos, size_t from, size_t len) {
    auto f = GetChunk(k, create);
    if (!f) return Status(cust_error::Fail(f.error()));
    out.push_back(Piece{std::move(*f), pos, from, len});
    return Status{};
  });
  if (!st) return cust_error::Fail(st.error());
  return out;
}

int64_t FileMultipartFS::PieceEnd(int64_t off, int64_t end) const {
  const int64_t k = Route(off).first;
  // The first block start routed to chunk k + 1.
  const int64_t next = ((k + 1) * chunkSize_ + blockSize_ - 1) / blockSize_ * blockSize_;
  return std::min(end, next);
}

template <typename Fn>
Status FileMultipartFS::EachPiece(int64_t off, size_t n, Fn&& fn) {
  const int64_t end = off + static_cast<int64_t>(n);
  int64_t at = off;
  // A do-while runs fn once even for n = 0, so a zero-length read still fails on a missing chunk.
  do {
    const int64_t to = PieceEnd(at, end);
    auto [k, pos] = Route(at);
    if (auto st = fn(k, pos, static_cast<size_t>(at - off), static_cast<size_t>(to - at)); !st) {
      return st;
    }
    at = to;
  } while (at < end);
  return {};
}

Result<size_t> FileMultipartFS::ReadAt(std::span<uint8_t> dst, int64_t off) {
  auto pieces = Pieces(off, dst.size(), /*create=*/false);
  if (!pieces) return cust_error::Fail(pieces.error());
  for (const Piece& p : *pieces) {
    // A missing chunk anywhere in the access ends the read as end of data, even if later pieces
    // exist.
    if (!p.file) return cust_error::Fail(EofError());
    if (auto st = p.file->ReadAt(dst.subspan(p.from, p.len), p.pos); !st) {
      return cust_error::Fail(st.error());
    }
  }
  return dst.size();
}

Result<size_t> FileMultipartFS::WriteAt(std::span<const uint8_t> src, int64_t off) {
  auto pieces = Pieces(off, src.size(), /*create=*/true);
  if (!pieces) return cust_error::Fail(pieces.error());
  for (const Piece& p : *pieces) {
    if (auto st = p.file->WriteAt(src.subspan(p.from, p.len), p.pos); !st) {
      return cust_error::Fail(st.error());
    }
  }
  return src.size();
}

Result<int64_t> FileMultipartFS::StatLocked() {
  int64_t best = 0;
  // This is a descending copy, because GetChunk may erase from chunks_ while the loop runs.
  std::vector<int64_t> present(chunks_.rbegin(), chunks_.rend());
  for (int64_t k : present) {
    // No chunk below k can end beyond (k + 1) x C + B.
    if ((k + 1) * chunkSize_ + blockSize_ <= best) break;
    auto f = GetChunk(k, /*create=*/false);
    if (!f) return cust_error::Fail(f.error());
    // The chunk vanished after listing and contributes nothing.
    if (*f == nullptr) continue;
    auto size = (*f)->Size();
    if (!size) return size;
    best = std::max(best, k * chunkSize_ + *size);
  }
  return best;
}

Result<int64_t> FileMultipartFS::Stat() {
  std::lock_guard lk(mu_);
  if (!env_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  return StatLocked();
}

Result<int64_t> FileMultipartFS::Seek(int64_t off, int whence) {
  std::lock_guard lk(mu_);
  if (!env_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  if (whence == kSeekStart) return off;
  if (whence == kSeekEnd) {
    auto size = StatLocked();
    if (!size) return size;
    return *size + off;
  }
  return int64_t{0};
}

Status FileMultipartFS::Truncate(int64_t size) {
  std::lock_guard lk(mu_);
  if (!env_) return cust_error::Fail(Error::InvalidArgument("invalid argument"));
  // The chunk holding the new end is created if absent and cut at the routed position.
  auto [c, pos] = Route(size);
  auto f = GetChunk(c, /*create=*/true);
  if (!f) return cust_error::Fail(f.error());
  if (auto st = (*f)->Truncate(pos); !st) return st;
  // The folder is listed again instead of trusting chunks_, so chunk files this object never saw
  // are removed too.
  auto found = ListChunks();
  if (!found) return cust_error::Fail(found.error());
  // The init-capture copies the structured binding, which a lambda cannot capture directly before
  // C++20.
  bool above = std::any_of(found->begin(), found->end(), [c = c](int64_t k) { return k > c; });
  if (!above) return {};
  // Cached files are let go before any chunk file is removed.
  CloseAllLocked();
  for (int64_t k : *found) {
    if (k <= c) continue;
    if (auto st = env_->Remove(ChunkName(k)); !st) return st;
    chunks_.erase(k);
  }
  return {};
}

void FileMultipartFS::CloseAllLocked() {
  // A file another access still uses closes when that access lets go of it.
  for (auto& [k, f] : cache_) {
    // A use count of 1 means only the cache holds the file.
    if (f.use_count() == 1) (void)f->Close();
  }
  cache_.clear();
  mapCache_.clear();
}

Status FileMultipartFS::Close() {
  std::lock_guard lk(mu_);
  Status first;
  for (auto& [k, f] : cache_) {
    if (f.use_count() != 1) continue;  // closed when the access that uses it ends
    auto st = f->Close();
    // The first close error is kept, and later files are still closed.
    if (!st && first) first = st;
  }
  cache_.clear();
  mapCache_.clear();
  return first;
}

Status FileMultipartFS::Remove() {
  std::lock_guard lk(mu_);
  if (!env_) return {};
  CloseAllLocked();
  for (int64_t k : chunks_) {
    // This stops at the first failed removal and leaves chunks_ unchanged, so the remaining chunks
    // are still known.
    if (auto st = env_->Remove(ChunkName(k)); !st) return st;
  }
  chunks_.clear();
  return {};
}

size_t FileMultipartFS::TEST_OpenChunks() {
  std::lock_guard lk(mu_);
  return cache_.size();
}

}  // namespace korvald::base_fs
