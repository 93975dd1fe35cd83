/*
 * Builds and recognises the size-limit refusal by its exact plain message, and logs a refused
 * write only when it is an I/O error or that refusal, through one process-wide gate keyed by base
 * prefix.
 */
#include "Velkorn/write_refusal.h"

#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/repeat_gate.h"
#include "base_fs/file.h"

namespace korvald::velkorn {

namespace {

constexpr const char* kNoRoom = "not free space for insert date";

logger::RepeatGateT& Refusals() {
  static auto* gate = new logger::RepeatGateT();
  return *gate;
}

}  // namespace

cust_error::Error NoRoomForRows() { return cust_error::Error::Plain(kNoRoom); }

bool IsNoRoomForRows(const cust_error::Error& e) {
  // Kind and text must both match, so a plain error with any other message is not this refusal.
  return e.kind() == cust_error::Error::Kind::kOther && e.Message() == kNoRoom;
}

void NoteRefusedWrite(const std::string& prefix, const cust_error::Error& e) {
  if (!base_fs::RefusedBySystem(e) && !IsNoRoomForRows(e)) return;
  if (auto line = Refusals().Pass(prefix, "write to base " + prefix + " refused: " + e.Message())) {
    LOG_ERROR(*line);
  }
}

}  // namespace korvald::velkorn
