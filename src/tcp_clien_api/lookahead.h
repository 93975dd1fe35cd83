// Lookahead of pipelined per-tag reads: a client that reads many tags sends its requests without
// waiting for each reply, and many of them lie in the connection's reader at once. Before one is
// served, the series of the requests a few places behind it are prefetched in the engine
// (Velkorn::PrefetchSeries: the lookups' table entries six requests ahead, the series' objects
// three ahead), so that by their turn their lookups find the caches warm. It reads the buffered
// bytes only, never the socket, and changes nothing: a request it cannot make out is passed over.
//
// Requests looked at: the reads whose payload starts with the base id and the series id (codes
// 21, 22, 25, 31, 33), framed as code (1 byte), payload length (4 bytes), payload.
//
// Thread-safety: runs on the connection's coroutine, as the command it precedes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tcp_clien_api/conn_state.h"

namespace korvald::tcp_clien_api {

// How many requests ahead each prefetch reaches: far enough that the first has brought the table
// entries in when the second reads them, and the second the objects when their read comes.
inline constexpr int kEntriesAhead = 6;
inline constexpr int kObjectsAhead = 3;

// Whether requests of `code` are looked ahead at (and worth looking ahead from).
bool IsSeriesRead(uint8_t code);

// One prefetch: series `id` of the base the client holds as `baseId`, its lookups' table entries
// (objects false) or its objects.
struct PrefetchT {
  int64_t baseId = 0;
  int64_t id = 0;
  bool objects = false;
  bool operator==(const PrefetchT&) const = default;
};
// The prefetches for the requests framed in `buffered`, in the order they are made: at most one
// for the series read kObjectsAhead requests on and one for the one kEntriesAhead on, each only
// when every request up to it lies whole in `buffered`.
struct PrefetchesT {
  std::array<PrefetchT, 2> at{};
  size_t n = 0;
};
PrefetchesT LookAhead(std::span<const uint8_t> buffered);

// Makes the prefetches of LookAhead(buffered) on the bases `dbs` holds.
void PrefetchAhead(std::span<const uint8_t> buffered, const BaseIdMap& dbs);

}  // namespace korvald::tcp_clien_api
