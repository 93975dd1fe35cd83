/*
 * Renders condition tree nodes as text. String gives the plain form used in messages and by
 * BinaryExpr and ParenExpr. GoSyntax gives the detailed literal form shown when the root's result
 * is not a boolean, and TypeName gives a fixed name for each Kind. Quote and QuoteIdent are the
 * shared escaping helpers, and falseExpr hands out one shared false literal.
 */
#include "Plenvar/zelt/conditions/ast.h"

#include <cstdio>

#include "Plenvar/util/go_format.h"

namespace korvald::zelt::conditions {

// Only line feed, backslash and double quote are escaped; tabs, carriage returns and other bytes
// are copied unchanged, so the text say "hi" comes out as "say \"hi\"".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string QuoteIdent(const std::string& s) {
  if (s.empty()) return Quote(s);
  for (char c : s) {
    // Digits are not in the allowed set, so a name such as a1 is printed quoted as "a1" even
    // though the lexer reads it as one identifier.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.';
    if (!ok) return Quote(s);
  }
  return s;
}

std::string Expr::GoSyntax() const { return String(); }

std::string Expr::TypeName() const {
  // Every Kind has a case; the empty return after the switch is reached only by a value outside
  // the enum.
  switch (kind()) {
    case Kind::kVarRef:
      return "*conditions.VarRef";
    case Kind::kString:
      return "*conditions.StringLiteral";
    case Kind::kNumber:
      return "*conditions.NumberLiteral";
    case Kind::kBoolean:
      return "*conditions.BooleanLiteral";
    case Kind::kSliceString:
      return "*conditions.SliceStringLiteral";
    case Kind::kSliceNumber:
      return "*conditions.SliceNumberLiteral";
    case Kind::kParen:
      return "*conditions.ParenExpr";
    case Kind::kBinary:
      return "*conditions.BinaryExpr";
  }
  return "";
}

std::string VarRef::String() const { return QuoteIdent(Val); }

std::string StringLiteral::String() const { return Quote(Val); }
std::string StringLiteral::GoSyntax() const {
  return "&conditions.StringLiteral{Val:" + Quote(Val) + "}";
}

std::string NumberLiteral::String() const {
  // %.3f prints every digit before the point, and the largest double has 309 of them, so 512 bytes
  // hold any value; 5 prints as 5.000 and 0.0004 as 0.000.
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.3f", Val);
  return buf;
}
std::string NumberLiteral::GoSyntax() const {
  return "&conditions.NumberLiteral{Val:" + util::FormatFloat(Val, 'g') + "}";
}

std::string BooleanLiteral::GoSyntax() const {
  return std::string("&conditions.BooleanLiteral{Val:") + (Val ? "true" : "false") + "}";
}

std::string SliceStringLiteral::String() const {
  std::string out = "[";
  // Elements are joined unquoted with single spaces, so {"a", "b c"} prints as [a b c], the same
  // text as a three-element list.
  for (size_t i = 0; i < Val.size(); ++i) out += (i ? " " : "") + Val[i];
  return out + "]";
}
std::string SliceStringLiteral::GoSyntax() const {
  std::string out = "&conditions.SliceStringLiteral{Val:[]string{";
  for (size_t i = 0; i < Val.size(); ++i) out += (i ? ", " : "") + Quote(Val[i]);
  return out + "}}";
}

std::string SliceNumberLiteral::String() const {
  std::string out = "[";
  for (size_t i = 0; i < Val.size(); ++i) out += (i ? " " : "") + util::FormatFloat(Val[i], 'g');
  return out + "]";
}
std::string SliceNumberLiteral::GoSyntax() const {
  std::string out = "&conditions.SliceNumberLiteral{Val:[]float64{";
  for (size_t i = 0; i < Val.size(); ++i) {
    out += (i ? ", " : "") + util::FormatFloat(Val[i], 'g');
  }
  return out + "}}";
}

const ExprPtr& falseExpr() {
  // A function-local static is built once on the first call, with its initialization synchronized
  // by the language, and is then shared by every caller.
  static const ExprPtr f = std::make_shared<const BooleanLiteral>(false);
  return f;
}

}  // namespace korvald::zelt::conditions
