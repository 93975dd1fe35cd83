// Pieces shared by the four query builders: the condition of a query and the match test.
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <string>

#include "Plenvar/zelt/conditions/ast.h"
#include "Plenvar/zelt/plenvar.h"

namespace korvald::zelt {

// A condition given as code: true when the document matches.
using WhereFuncT = std::function<bool(const Doc&)>;

// The parsed `where` text, or nullptr when it is empty.
Result<conditions::ExprPtr> ParseWhere(const std::string& where);

// whereFunc's verdict (true without one), replaced by the condition's when there is one; a
// condition that fails to evaluate counts as no match.
bool Matches(const Doc& doc, const WhereFuncT& where_func, const conditions::ExprPtr& where);

}  // namespace korvald::zelt
