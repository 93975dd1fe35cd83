// Store options: the store-wide defaults, the per-collection entries and the insert hooks, and
// how the effective options of one collection are resolved (CalcOption).
//
// Resolution: start from Opt; look the collection path's prefixes of one, two, three... whole
// segments up in Direct, shortest first (leading and trailing "/" of the path are ignored); for
// each entry found, PK, Tag and SecureKey are replaced when the entry's are not empty,
// Encryption always, Encoder when the entry has one; Ident is never replaced (indentation is a
// store-wide setting). A collection without an encoder anywhere uses JSON.
//
// SecureKey is a secret: nothing in the store logs it or puts it into an error text.
// Thread-safety: plain values; the store keeps its OptionsT immutable after Open.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Plenvar/zelt/encoders/encoder.h"
#include "Plenvar/zelt/status.h"

namespace korvald::zelt {

struct OptionsInstT {
  bool Encryption = false;  // documents are sealed (crypt/aes_gcm.h)
  std::string SecureKey;    // the sealing key's bytes
  std::string PK;           // key field: record field name or `db` tag, or key-map key
  std::string Tag;          // a label of the collection's kind; nothing reads it
  const encoders::EncoderT* Encoder = nullptr;
  bool Ident = false;  // JSON documents are written indented by two blanks per level
};

class PlenvarT;

// What an insert hook decides: cancel the insert (without error), or go on, optionally with a
// replacement document.
struct TriggerOutcome {
  bool cancel = false;
  std::optional<encoders::Document> replacement;
};
using TriggerT = std::function<Result<TriggerOutcome>(
    PlenvarT& p, const std::string& to, const encoders::Document& doc, const OptionsInstT& opt)>;

struct OptionsT {
  OptionsInstT Opt;
  std::map<std::string, OptionsInstT> Direct;
  // Path pattern to hook. Only TriggerInsert is consulted (by insert); the others are kept.
  std::map<std::string, TriggerT> TriggerInsert;
  std::map<std::string, TriggerT> TriggerUpdate;
  std::map<std::string, TriggerT> TriggerRemove;

  OptionsInstT CalcOption(std::string_view path) const;
};

}  // namespace korvald::zelt
