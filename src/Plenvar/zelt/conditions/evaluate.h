// Evaluate: the value of a parsed condition for one document (its top-level keys).
//
// Both operands of every binary node are evaluated (no short cut), then the operator applies.
// A key's value becomes a literal by its kind: boolean; signed integer or floating-point number;
// text; list of texts. Any other kind (other lists, maps, unsigned integers, byte strings, null)
// is an error, as is a missing key. The root must give a boolean.
// Thread-safety: pure; the tree and the document are only read.
#pragma once

#include <nlohmann/json.hpp>

#include "Plenvar/zelt/conditions/ast.h"
#include "Plenvar/zelt/status.h"

namespace korvald::zelt::conditions {

Result<bool> Evaluate(const ExprPtr& expr, const nlohmann::json& args);

}  // namespace korvald::zelt::conditions
