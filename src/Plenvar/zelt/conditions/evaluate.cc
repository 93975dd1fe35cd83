/*
 * Evaluates a parsed condition tree against a JSON object of arguments, giving a boolean or an
 * InvalidArgument error. Subtree walks the tree bottom-up: it unwraps parentheses, and it replaces
 * each VarRef with a literal that FromArgument builds from the matching argument. Literals pass
 * through unchanged. For each BinaryExpr, Subtree evaluates both sides and then Apply dispatches
 * on the operator to Logical, Equality, Ordering, RegexMatch or Contains. Each of these returns a
 * new literal, so every intermediate value is itself an Expr node, and Evaluate requires the final
 * one to be a BooleanLiteral.
 */
#include "Plenvar/zelt/conditions/evaluate.h"

#include <re2/re2.h>

namespace korvald::zelt::conditions {
namespace {

using Json = nlohmann::json;

Error EvalError(std::string text) { return Error::InvalidArgument(std::move(text)); }

// Used only for error text on the kinds FromArgument rejects; null and any kind without a case
// come out as invalid.
const char* KindWord(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
    case Json::value_t::binary:
      return "slice";
    case Json::value_t::object:
      return "map";
    case Json::value_t::number_unsigned:
      return "uint64";
    default:
      return "invalid";
  }
}

Result<ExprPtr> FromArgument(const std::string& name, const Json& args) {
  // The is_object guard keeps find from being called on a non-object; when args is not an object,
  // every name is reported as not found.
  auto it = args.is_object() ? args.find(name) : args.end();
  if (!args.is_object() || it == args.end()) {
    return Fail(EvalError("argument: " + name + " not found"));
  }
  const Json& v = *it;
  switch (v.type()) {
    case Json::value_t::boolean:
      return ExprPtr(std::make_shared<const BooleanLiteral>(v.get<bool>()));
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      return ExprPtr(std::make_shared<const NumberLiteral>(v.get<double>()));
    case Json::value_t::string:
      return ExprPtr(std::make_shared<const StringLiteral>(v.get<std::string>()));
    // An array converts only when every element is a string. The loop stops at the first
    // non-string, and the size comparison then fails, so ["a", 1] is rejected. An empty array
    // becomes an empty string slice, and arrays of numbers are not accepted here.
    case Json::value_t::array: {
      std::vector<std::string> texts;
      for (const auto& e : v) {
        if (!e.is_string()) break;
        texts.push_back(e.get<std::string>());
      }
      if (texts.size() == v.size()) {
        return ExprPtr(std::make_shared<const SliceStringLiteral>(std::move(texts)));
      }
      break;
    }
    default:
      break;
  }
  return Fail(EvalError("unsupported argument " + name + " type: " + KindWord(v)));
}

const BooleanLiteral* AsBool(const ExprPtr& e) {
  return e->kind() == Expr::Kind::kBoolean ? static_cast<const BooleanLiteral*>(e.get()) : nullptr;
}
const NumberLiteral* AsNumber(const ExprPtr& e) {
  return e->kind() == Expr::Kind::kNumber ? static_cast<const NumberLiteral*>(e.get()) : nullptr;
}
const StringLiteral* AsString(const ExprPtr& e) {
  return e->kind() == Expr::Kind::kString ? static_cast<const StringLiteral*>(e.get()) : nullptr;
}

ExprPtr Bool(bool v) { return std::make_shared<const BooleanLiteral>(v); }

// Both operands must already be booleans; XOR is inequality of the two values, and the default
// branch handles NAND, the only logical operator Apply can still send here.
Result<ExprPtr> Logical(Token op, const ExprPtr& l, const ExprPtr& r) {
  const BooleanLiteral* a = AsBool(l);
  if (!a) return Fail(EvalError("literal is not a boolean: " + l->String()));
  const BooleanLiteral* b = AsBool(r);
  if (!b) return Fail(EvalError("literal is not a boolean: " + r->String()));
  switch (op) {
    case AND:
      return Bool(a->Val && b->Val);
    case OR:
      return Bool(a->Val || b->Val);
    case XOR:
      return Bool(a->Val != b->Val);
    default:  // NAND
      return Bool(!(a->Val && b->Val));
  }
}

// The left operand's kind picks the comparison, and the right operand must match it. eq folds ==
// and != into one test: for 1 and 2, 1==2 is false, and false==eq gives false for EQ and true for
// NEQ. A left operand that is a slice gives false for both operators, without an error.
Result<ExprPtr> Equality(Token op, const ExprPtr& l, const ExprPtr& r) {
  const bool eq = op == EQ;
  if (const auto* a = AsString(l)) {
    const auto* b = AsString(r);
    if (!b) return Fail(EvalError("cannot compare string with non-string"));
    return Bool((a->Val == b->Val) == eq);
  }
  if (const auto* a = AsNumber(l)) {
    const auto* b = AsNumber(r);
    if (!b) return Fail(EvalError("cannot compare number with non-number"));
    return Bool((a->Val == b->Val) == eq);
  }
  if (const auto* a = AsBool(l)) {
    const auto* b = AsBool(r);
    if (!b) {
      return Fail(EvalError(eq ? "Cannot compare boolean with non-boolean"
                               : "cannot compare boolean with non-boolean"));
    }
    return Bool((a->Val == b->Val) == eq);
  }
  return Bool(false);
}

Result<ExprPtr> Ordering(Token op, const ExprPtr& l, const ExprPtr& r) {
  const NumberLiteral* a = AsNumber(l);
  if (!a) return Fail(EvalError("literal is not a number: " + l->String()));
  const NumberLiteral* b = AsNumber(r);
  if (!b) return Fail(EvalError("literal is not a number: " + r->String()));
  switch (op) {
    case LT:
      return Bool(a->Val < b->Val);
    case LTE:
      return Bool(a->Val <= b->Val);
    case GT:
      return Bool(a->Val > b->Val);
    default:  // GTE
      return Bool(a->Val >= b->Val);
  }
}

// The pattern is compiled from the right-hand string on every evaluation. PartialMatch finds it
// anywhere in the text, so "abc" =~ "b" is true unless the pattern anchors itself with ^ or $.
Result<bool> RegexMatch(const ExprPtr& l, const ExprPtr& r) {
  const StringLiteral* a = AsString(l);
  if (!a) return Fail(EvalError("literal is not a string: " + l->String()));
  const StringLiteral* b = AsString(r);
  if (!b) return Fail(EvalError("literal is not a string: " + r->String()));
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(b->Val, opts);
  if (!re.ok()) return Fail(EvalError("error parsing regexp: " + re.error()));
  return RE2::PartialMatch(a->Val, re);
}

// Membership uses exact equality: strings byte for byte and numbers as doubles with ==. The right
// side must be the slice kind that matches the left operand.
Result<bool> Contains(const ExprPtr& l, const ExprPtr& r) {
  if (const auto* a = AsString(l)) {
    if (r->kind() != Expr::Kind::kSliceString) {
      return Fail(EvalError("literal is not a slice of string: " + r->String()));
    }
    for (const auto& s : static_cast<const SliceStringLiteral&>(*r).Val) {
      if (s == a->Val) return true;
    }
    return false;
  }
  if (const auto* a = AsNumber(l)) {
    if (r->kind() != Expr::Kind::kSliceNumber) {
      return Fail(EvalError("literal is not a slice of float64: " + r->String()));
    }
    for (double d : static_cast<const SliceNumberLiteral&>(*r).Val) {
      if (d == a->Val) return true;
    }
    return false;
  }
  return Fail(
      EvalError("can not evaluate Literal of unknow type " + l->String() + " " + l->TypeName()));
}

// EREG/NEREG and IN/NOTIN each share one test, and the result is inverted by comparing it with
// whether the operator is the positive form.
Result<ExprPtr> Apply(Token op, const ExprPtr& l, const ExprPtr& r) {
  switch (op) {
    case AND:
    case OR:
    case XOR:
    case NAND:
      return Logical(op, l, r);
    case EQ:
    case NEQ:
      return Equality(op, l, r);
    case LT:
    case LTE:
    case GT:
    case GTE:
      return Ordering(op, l, r);
    case EREG:
    case NEREG: {
      auto m = RegexMatch(l, r);
      if (!m) return Fail(m.error());
      return Bool(*m == (op == EREG));
    }
    case IN:
    case NOTIN: {
      auto m = Contains(l, r);
      if (!m) return Fail(m.error());
      return Bool(*m == (op == IN));
    }
    default:
      return Fail(EvalError("unsupported operator: " + String(op)));
  }
}

// An error from the left side is returned before the right side is evaluated. Otherwise both sides
// are always evaluated, so AND with a false left side still fails when the right side names a
// missing argument.
Result<ExprPtr> Subtree(const ExprPtr& e, const Json& args) {
  if (!e) return Fail(EvalError("provided expression is nil"));
  switch (e->kind()) {
    case Expr::Kind::kParen:
      return Subtree(static_cast<const ParenExpr&>(*e).Inner, args);
    case Expr::Kind::kVarRef:
      return FromArgument(static_cast<const VarRef&>(*e).Val, args);
    case Expr::Kind::kBinary: {
      const auto& b = static_cast<const BinaryExpr&>(*e);
      auto l = Subtree(b.LHS, args);
      if (!l) return l;
      auto r = Subtree(b.RHS, args);
      if (!r) return r;
      return Apply(b.Op, *l, *r);
    }
    default:
      // Literal nodes are already values and are returned as the same shared node.
      return e;
  }
}

}  // namespace

Result<bool> Evaluate(const ExprPtr& expr, const nlohmann::json& args) {
  auto v = Subtree(expr, args);
  if (!v) return Fail(v.error());
  // Only a boolean root succeeds; any other literal is reported through its GoSyntax, for example
  // &conditions.NumberLiteral{Val:5} for a root of 5.
  if (const auto* b = AsBool(*v)) return b->Val;
  return Fail(EvalError("unexpected result of the root expression: " + (*v)->GoSyntax()));
}

}  // namespace korvald::zelt::conditions
