/*
 * Turns a query's where text into a parsed condition and tests a document against it and an
 * optional code condition.
 */
#include "Plenvar/zelt/query_common.h"

#include "Plenvar/zelt/conditions/evaluate.h"
#include "Plenvar/zelt/conditions/parser.h"

namespace korvald::zelt {

Result<conditions::ExprPtr> ParseWhere(const std::string& where) {
  if (where.empty()) return conditions::ExprPtr();
  return conditions::ParseCondition(where);
}

bool Matches(const Doc& doc, const WhereFuncT& where_func, const conditions::ExprPtr& where) {
  // With neither condition every document matches.
  bool match = where_func ? where_func(doc) : true;
  if (where) {
    auto v = conditions::Evaluate(where, doc);
    match = v && *v;
  }
  return match;
}

}  // namespace korvald::zelt
