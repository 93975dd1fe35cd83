// Expr: the nodes of a parsed condition, and their text forms.
//
//   VarRef {Val}               a top-level key of the document ("a.b" is one key)
//   StringLiteral {Val}        NumberLiteral {Val}          BooleanLiteral {Val}
//   SliceStringLiteral {Val}   SliceNumberLiteral {Val}
//   ParenExpr {Expr}           BinaryExpr {Op, LHS, RHS}
//
// Text forms (String): VarRef as QuoteIdent of its name; StringLiteral as Quote of its value;
// NumberLiteral with three decimals ("5.000"); BooleanLiteral "true"/"false"; slices as
// "[a b c]" (numbers in their shortest form); BinaryExpr "L op R"; ParenExpr "(E)".
// GoSyntax gives the detailed form of a literal shown by "unexpected result of the root
// expression" (e.g. &conditions.NumberLiteral{Val:5}); TypeName its kind's name
// (*conditions.NumberLiteral).
// Thread-safety: nodes are immutable once built and shared through ExprPtr.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Plenvar/zelt/conditions/token.h"

namespace korvald::zelt::conditions {

class Expr;
using ExprPtr = std::shared_ptr<const Expr>;

class Expr {
 public:
  enum class Kind {
    kVarRef,
    kString,
    kNumber,
    kBoolean,
    kSliceString,
    kSliceNumber,
    kParen,
    kBinary
  };
  virtual ~Expr() = default;
  virtual Kind kind() const = 0;
  virtual std::string String() const = 0;
  virtual std::string GoSyntax() const;
  std::string TypeName() const;
};

struct VarRef final : Expr {
  explicit VarRef(std::string v) : Val(std::move(v)) {}
  Kind kind() const override { return Kind::kVarRef; }
  std::string String() const override;
  std::string Val;
};

struct StringLiteral final : Expr {
  explicit StringLiteral(std::string v) : Val(std::move(v)) {}
  Kind kind() const override { return Kind::kString; }
  std::string String() const override;
  std::string GoSyntax() const override;
  std::string Val;
};

struct NumberLiteral final : Expr {
  explicit NumberLiteral(double v) : Val(v) {}
  Kind kind() const override { return Kind::kNumber; }
  std::string String() const override;
  std::string GoSyntax() const override;
  double Val;
};

struct BooleanLiteral final : Expr {
  explicit BooleanLiteral(bool v) : Val(v) {}
  Kind kind() const override { return Kind::kBoolean; }
  std::string String() const override { return Val ? "true" : "false"; }
  std::string GoSyntax() const override;
  bool Val;
};

struct SliceStringLiteral final : Expr {
  explicit SliceStringLiteral(std::vector<std::string> v) : Val(std::move(v)) {}
  Kind kind() const override { return Kind::kSliceString; }
  std::string String() const override;
  std::string GoSyntax() const override;
  std::vector<std::string> Val;
};

struct SliceNumberLiteral final : Expr {
  explicit SliceNumberLiteral(std::vector<double> v) : Val(std::move(v)) {}
  Kind kind() const override { return Kind::kSliceNumber; }
  std::string String() const override;
  std::string GoSyntax() const override;
  std::vector<double> Val;
};

struct ParenExpr final : Expr {
  explicit ParenExpr(ExprPtr e) : Inner(std::move(e)) {}
  Kind kind() const override { return Kind::kParen; }
  std::string String() const override { return "(" + Inner->String() + ")"; }
  ExprPtr Inner;
};

struct BinaryExpr final : Expr {
  BinaryExpr(Token op, ExprPtr l, ExprPtr r) : Op(op), LHS(std::move(l)), RHS(std::move(r)) {}
  Kind kind() const override { return Kind::kBinary; }
  std::string String() const override {
    return LHS->String() + " " + conditions::String(Op) + " " + RHS->String();
  }
  Token Op;
  ExprPtr LHS;
  ExprPtr RHS;
};

// The text between double quotes, line feeds as \n, backslashes doubled, quotes escaped.
std::string Quote(const std::string& s);
// The name unchanged when it is not empty and only of A-Z, a-z, "_" and "."; else Quote of it.
std::string QuoteIdent(const std::string& s);

// The shared false literal.
const ExprPtr& falseExpr();

}  // namespace korvald::zelt::conditions
