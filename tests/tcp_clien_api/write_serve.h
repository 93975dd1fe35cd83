// Test helpers for the write commands: a logged-in connection whose base ids are set by the test,
// run over bytes like the real connection (the queue writer started with the command loop, the
// queue closed and applied when the stream ends), raw row packets built field by field, and the
// rows of a series read back exactly as stored.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/blocks.h"
#include "Velkorn/velkorn.h"
#include "tcp_clien_api/dispatcher.h"
#include "tcp_clien_api/fake_stream.h"
#include "tcp_clien_api/serve.h"
#include "tcp_clien_api/write_queue.h"

namespace korvald::tcp_clien_api::testing {

inline Bytes I32(int32_t v) {
  Bytes b(4);
  util::PutI32(b.data(), v);
  return b;
}
inline Bytes Join(std::initializer_list<Bytes> parts) { return Cat(parts); }

// A row record: series id, class, time, the value as given (for class 1 its length first), q.
inline Bytes Record(int64_t series, uint8_t cls, int64_t time, const Bytes& value,
                    const Bytes& q = {1, 2, 3, 4}) {
  Bytes lenb = cls == 1 ? I32(static_cast<int32_t>(value.size())) : Bytes{};
  return Join({I64(series), Bytes{cls}, I64(time), lenb, value, q});
}
// A raw row packet: the base id, then the records.
inline Bytes RowPacket(int64_t base_id, std::initializer_list<Bytes> records) {
  Bytes out = I64(base_id);
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}
// A data packet with one integer field.
inline Bytes IntReply(int64_t v) { return Join({Bytes{0x00, 0, 0, 0, 8}, I64(v)}); }

// A connection's state: its base ids and insert-error ring, kept across Serve calls as a parked
// session keeps them.
struct Conn {
  std::shared_ptr<BufferT> buffer = std::make_shared<BufferT>();
  std::shared_ptr<StackT> ring = std::make_shared<StackT>();

  void Open(int64_t base_id, EnginePtr db, const std::string& name = "plant") {
    std::lock_guard lk(buffer->mtx);
    dbPair p;
    p.Db = std::move(db);
    p.name = name;
    buffer->Dbs[base_id] = p;
  }
};

// Runs the command loop over `wire` as `login`, with a queue writer when `queued`, until the
// stream ends or code 0; then closes the queue and waits for its writer, as the end of a
// connection does.
inline Bytes Serve(const Bytes& wire, const std::string& login, Conn& conn, size_t piece = 4096,
                   bool queued = true) {
  FakeStream s(wire, piece);
  RunSync([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    BufReaderT r(s);
    if (queued) {
      conn.buffer->queue = std::make_shared<WriteQueueT>(ex);
      asio::co_spawn(ex, RunQueueWriter(conn.buffer, conn.ring, "127.0.0.1", 1), asio::detached);
    }
    CommandContext ctx{r, s, *conn.buffer, conn.ring, HoldOf(login), s.RemoteAddress()};
    for (;;) {
      uint8_t code = 0;
      if ((co_await r.ReadByte(code)).ec) break;
      if (co_await Dispatch(code, ctx) == DispatchOutcome::kDisconnect) break;
    }
    if (queued) {
      conn.buffer->queue->Close();
      co_await conn.buffer->queue->WaitWriterEnd();
      conn.buffer->queue.reset();
    }
    co_return 0;
  }());
  return s.out();
}

// The rows of a series as stored, oldest first, walking its chain from the first block.
inline std::vector<velkorn::RowT> StoredRows(velkorn::Velkorn& db, int64_t id) {
  std::vector<velkorn::RowT> out;
  auto idx = db.GetVar(id);
  if (!idx) return out;
  velkorn::BlockIndexData d = idx->Snapshot();
  int64_t at = d.S;
  for (int64_t n = 0; at != velkorn::kNoBlock && n <= d.Count; ++n) {
    auto ref = db.GetBlockList().GetBlockInfoByOffset(at, id, velkorn::Access::kReader);
    EXPECT_TRUE(ref) << ref.error().Message();
    if (!ref) break;
    EXPECT_TRUE(db.GetBlockList().GetBlockData(*ref->block));
    std::lock_guard lk(ref->block->mx);
    for (int64_t k = 0; k < ref->block->Offset; ++k)
      out.push_back(ref->block->Rows[static_cast<size_t>(k)]);
    at = ref->block->NextBlock;
  }
  return out;
}

// The times of the stored rows.
inline std::vector<int64_t> StoredTimes(velkorn::Velkorn& db, int64_t id) {
  std::vector<int64_t> out;
  for (const auto& r : StoredRows(db, id)) out.push_back(r.Time);
  return out;
}

}  // namespace korvald::tcp_clien_api::testing
