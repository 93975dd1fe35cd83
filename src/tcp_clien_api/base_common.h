// Pieces shared by the base and series commands (base_commands.cc, base_admin.cc,
// series_commands.cc): the base description of a data packet and the catalogue events.
//
// The base description, in this order (S text field, I 8-byte integer, B raw byte):
//   S name, S path, S comment, I status bits, B looping type, S life time text, S size limit
//   text, S fs type, B auto add series (0/1), B auto save (0/1), S auto save duration,
//   S auto save interval
//
// Thread-safety: DescribedRecord takes the record's own lock (call it on the blocking pool).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Velkorn/base.h"
#include "event/event.h"
#include "lintra/lintra.h"

namespace korvald::tcp_clien_api {

// A copy of the record's fields, taken under its lock.
velkorn::BaseRecordT DescribedRecord(velkorn::BaseT& base);
// Appends the description of a base record.
void AddBaseDescription(lintra::LintraT& w, const velkorn::BaseRecordT& base);

// Publishes a catalogue event of `kind` to every websocket session: cmd `cmd`, `p` the given
// map, id and desc empty, code 0.
void PublishBaseEvent(event::EventKind kind, const char* cmd,
                      std::map<std::string, nlohmann::ordered_json> param);

}  // namespace korvald::tcp_clien_api
