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

#include <cstdint>
#include <span>

#include "tcp_clien_api/conn_state.h"

namespace korvald::tcp_clien_api {

// Whether requests of `code` are looked ahead at (and worth looking ahead from).
bool IsSeriesRead(uint8_t code);

// Prefetches for the series reads among the requests framed in `buffered` (the bytes after the
// request being served), of the bases `dbs` holds.
void PrefetchAhead(std::span<const uint8_t> buffered, const BaseIdMap& dbs);

}  // namespace korvald::tcp_clien_api
