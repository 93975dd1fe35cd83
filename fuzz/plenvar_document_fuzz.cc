// Feeds arbitrary document file bytes to the document store's read path (GetDocument, with the
// bytes handed over through the document cache, so that no file is touched). The first byte
// chooses the collection's options: bit 0 MessagePack instead of JSON, bit 1 sealed, bit 2 (when
// sealed) seal the rest with the collection key first so that it authenticates, bit 3 indented
// JSON on the rewrite. Checks that a read only ever fails with an error, that a decoded document
// is a key map which the collection's encoder writes to bytes that read back and rewrite to the
// same bytes, that a sealed document with one byte changed is refused, and that the strict record
// decoder either refuses a decoded document or fills a record whose stored form decodes again to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Plenvar/structs/structs.h"
#include "Plenvar/zelt/crypt/aes_gcm.h"
#include "Plenvar/zelt/encoders/encoder.h"
#include "Plenvar/zelt/plenvar.h"

namespace {

namespace zelt = korvald::zelt;
namespace encoders = korvald::zelt::encoders;
namespace structs = korvald::zelt::structs;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string kKey = "0123456789abcdef0123456789abcdef";

// A record with a field of every kind the decoder takes.
enum class State : int8_t { kIdle = 0 };

struct Inner {
  int64_t Type = 0;
  std::string Lt;
  static const structs::FieldList<Inner>& Fields() {
    static const structs::FieldList<Inner> f(structs::Field("Type", "type", &Inner::Type),
                                             structs::Field("Lt", "lt", &Inner::Lt));
    return f;
  }
};

struct Outer {
  int64_t Id = 0;
  uint16_t Port = 0;
  int8_t Small = 0;
  uint64_t Hash = 0;
  double Ratio = 0;
  float Gain = 0;
  bool On = false;
  std::string Name;
  State St = State::kIdle;
  Inner Loop;
  std::vector<Inner> History;
  std::vector<std::string> Tags;
  std::map<std::string, int32_t> Counts;
  structs::Doc Extra;
  int64_t hidden = 0;
  static const structs::FieldList<Outer>& Fields() {
    static const structs::FieldList<Outer> f(
        structs::Field("Id", "id", &Outer::Id), structs::Field("Port", "port", &Outer::Port),
        structs::Field("Small", "small", &Outer::Small),
        structs::Field("Hash", "hashLogin", &Outer::Hash),
        structs::Field("Ratio", "ratio", &Outer::Ratio),
        structs::Field("Gain", "gain", &Outer::Gain), structs::Field("On", "on", &Outer::On),
        structs::Field("Name", "name", &Outer::Name, "name,omitempty"),
        structs::Field("St", "state", &Outer::St), structs::Field("Loop", "looping", &Outer::Loop),
        structs::Field("History", "", &Outer::History),
        structs::Field("Tags", "tags", &Outer::Tags),
        structs::Field("Counts", "counts", &Outer::Counts),
        structs::Field("Extra", "extra", &Outer::Extra),
        structs::Field("hidden", "hidden", &Outer::hidden));
    return f;
  }
};

// Texts may hold bytes that are not UTF-8: the store writes them as the server does.
template <typename J>
std::string Text(const J& d) {
  return d.dump(-1, ' ', false, J::error_handler_t::replace);
}

void DecodeRecord(const zelt::Doc& doc, structs::Form form) {
  Outer r;
  if (!structs::Decode(doc, r, form)) return;
  const std::string once = Text(structs::RecordForm(r, form));
  Outer again;
  Check(static_cast<bool>(structs::Decode(zelt::Doc(structs::RecordForm(r, form)), again, form)));
  Check(Text(structs::RecordForm(again, form)) == once);
}

zelt::PlenvarT& Store() {
  // The root is never created: every read below is served from the document cache.
  static std::shared_ptr<zelt::PlenvarT> store =
      *zelt::PlenvarT::Open("korvald-fuzz-store-never-created/base", zelt::OptionsT{});
  return *store;
}

zelt::Result<zelt::DocPtr> ReadThroughStore(const std::string& bytes,
                                            const zelt::OptionsInstT& opt) {
  zelt::PlenvarT& s = Store();
  const std::string folder = *s.FolderPath("c");
  const std::string file = *s.DocumentPath(folder, "d");
  s.CacheDocument.Put(file, zelt::CacheDocItemT{std::make_shared<const std::string>(bytes), {}});
  return s.GetDocument("d", folder, opt);
}

std::string Rewrite(const zelt::Doc& doc, const zelt::OptionsInstT& opt) {
  auto d = encoders::Document::FromMap(doc);
  Check(d.has_value());
  auto bytes = opt.Ident ? opt.Encoder->MarshalIndent(*d, "", "  ") : opt.Encoder->Marshal(*d);
  Check(bytes.has_value());
  return *bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  zelt::OptionsInstT opt;
  opt.Encoder = (mode & 1) ? static_cast<const encoders::EncoderT*>(&encoders::Msg())
                           : static_cast<const encoders::EncoderT*>(&encoders::Json());
  opt.Ident = (mode & 8) != 0;
  opt.Encryption = (mode & 2) != 0;
  opt.SecureKey = kKey;
  std::string plain = bytes;
  const bool sealed_here = opt.Encryption && (mode & 4);
  if (sealed_here) {
    auto s = korvald::zelt::crypt::EncryptAES(kKey, bytes);
    Check(s.has_value());
    bytes = *s;
  }

  auto doc = ReadThroughStore(bytes, opt);
  if (sealed_here) {
    // The same bytes unsealed read the same way.
    zelt::OptionsInstT open = opt;
    open.Encryption = false;
    auto direct = ReadThroughStore(plain, open);
    Check(doc.has_value() == direct.has_value());
    if (doc) Check(**doc == **direct || Text(**doc) == Text(**direct));
    std::string damaged = bytes;
    damaged[static_cast<size_t>(mode >> 4) % damaged.size()] ^= 0x20;
    auto refused = ReadThroughStore(damaged, opt);
    Check(!refused.has_value());
  }
  if (!doc) {
    Check(!doc.error().Message().empty());
    return 0;
  }
  Check((*doc)->is_object());
  // Every key of a key map has a text form (insert uses it as the file name).
  auto as_map = encoders::Document::FromMap(**doc);
  Check(as_map.has_value());
  for (const auto& [k, v] : (*doc)->items()) Check(as_map->Key(k).has_value());
  DecodeRecord(**doc, structs::Form::kDb);
  DecodeRecord(**doc, structs::Form::kJson);

  // What the collection writes for the document reads back, and rewrites to the same bytes.
  zelt::OptionsInstT plain_opt = opt;
  plain_opt.Encryption = false;
  const std::string once = Rewrite(**doc, plain_opt);
  auto back = plain_opt.Encoder->Unmarshal(once);
  Check(back.has_value() && back->is_object());
  Check(Rewrite(*back, plain_opt) == once);
  return 0;
}
