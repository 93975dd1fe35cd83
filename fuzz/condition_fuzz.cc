// Feeds arbitrary condition texts to the parser and evaluates each parsed tree against a document.
// The input is the condition, optionally followed by a zero byte and the document as JSON; without
// one (or when it is not a JSON object) a fixed document with a key of every kind is used. Checks
// that parsing and evaluation only ever fail with an error, that the text forms of every tree can
// be made, and that evaluation is deterministic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Plenvar/zelt/conditions/evaluate.h"
#include "Plenvar/zelt/conditions/parser.h"

namespace {

namespace conditions = korvald::zelt::conditions;

void Check(bool ok) {
  if (!ok) std::abort();
}

const nlohmann::json& FixedDocument() {
  static const nlohmann::json doc = nlohmann::json::parse(R"({
    "Ca": 5, "Cb": "text", "Cc": true, "Cd": ["x", "y"], "Ce": {"k": 1}, "Cf": 2.5,
    "Cg": null, "Ch": [1, 2], "C.d": -3, "$1": "one", "Pa": 18446744073709551615
  })");
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text = in;
  nlohmann::json doc;
  if (size_t zero = in.find('\0'); zero != std::string_view::npos) {
    text = in.substr(0, zero);
    doc = nlohmann::json::parse(in.substr(zero + 1), nullptr, /*allow_exceptions=*/false);
  }
  if (!doc.is_object()) doc = FixedDocument();

  auto tree = conditions::ParseCondition(text);
  if (!tree) {
    Check(!tree.error().Message().empty());
    return 0;
  }
  Check(*tree != nullptr);
  (void)(*tree)->String();
  (void)(*tree)->GoSyntax();
  (void)(*tree)->TypeName();
  auto first = conditions::Evaluate(*tree, doc);
  auto second = conditions::Evaluate(*tree, doc);
  Check(first.has_value() == second.has_value());
  if (first) {
    Check(*first == *second);
  } else {
    Check(first.error().Message() == second.error().Message());
  }
  return 0;
}
