#include "Velkorn/last_block_map.h"

#include <shared_mutex>

#include "cust_error/catalogue.h"

namespace korvald::velkorn {

std::shared_ptr<RowBlockT> BlockT::Load(int64_t id) const {
  std::shared_lock lk(mx);
  auto it = m.find(id);
  return it == m.end() ? nullptr : blockSlice[it->second];
}

std::shared_ptr<RowBlockT> BlockT::LoadHeld(int64_t id) const {
  auto it = m.find(id);
  return it == m.end() ? nullptr : blockSlice[it->second];
}

void BlockT::Store(int64_t id, std::shared_ptr<RowBlockT> block) {
  std::lock_guard lk(mx);
  stamp_.store(NextChangeStamp(), std::memory_order_release);
  if (auto it = m.find(id); it != m.end()) {
    blockSlice[it->second] = std::move(block);
    return;
  }
  size_t slot;
  if (!freeIndex.empty()) {
    slot = freeIndex.front();
    freeIndex.pop_front();
    blockSlice[slot] = std::move(block);
  } else {
    slot = blockSlice.size();
    blockSlice.push_back(std::move(block));
  }
  m[id] = slot;
}

std::vector<std::shared_ptr<RowBlockT>> BlockT::GetAll() const {
  std::shared_lock lk(mx);
  std::vector<std::shared_ptr<RowBlockT>> out;
  out.reserve(m.size());
  for (const auto& b : blockSlice) {
    if (b) out.push_back(b);
  }
  return out;
}

cust_error::Status BlockT::Delete(int64_t id) {
  std::lock_guard lk(mx);
  auto it = m.find(id);
  if (it == m.end()) return cust_error::Fail(cust_error::IncorrectSeriesNotFound);
  stamp_.store(NextChangeStamp(), std::memory_order_release);
  blockSlice[it->second].reset();
  freeIndex.push_back(it->second);
  m.erase(it);
  return {};
}

}  // namespace korvald::velkorn
