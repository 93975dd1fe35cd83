/*
 * Parses condition text into an Expr tree by recursive descent over a token stream.
 * scanWithMapping turns Lexer lexemes into parser tokens: it joins multi-character operators, maps
 * keywords without regard to case, and folds bracketed fields and lists. scan adds a one-token
 * pushback through buf_. parseExpr reads a chain of unary expressions joined by binary operators,
 * and parseUnaryExpr builds literals, variable references and parenthesized groups, recursing into
 * parseExpr. Operators and parentheses are counted against kMaxNodes and parenthesis depth against
 * kMaxNesting, so very long or deeply nested input fails with an error.
 */
#include "Plenvar/zelt/conditions/parser.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Plenvar/util/go_format.h"
#include "Velkorn/Util/bounded_doc.h"

namespace korvald::zelt::conditions {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Error ParseError(std::string text) { return Error::InvalidArgument(std::move(text)); }

Error TooManyNodes() {
  return ParseError("Parsing error: more than " + std::to_string(kMaxNodes) +
                    " operators and parentheses");
}

Error TooDeep() {
  return ParseError("Parsing error: parentheses nested deeper than " + std::to_string(kMaxNesting) +
                    " levels");
}

// A decimal (or 0x hexadecimal with a "p" exponent) floating-point text, as the standard float
// parser of the platform takes it; anything else (octal or binary prefixes, "_", a hexadecimal
// integer without exponent) does not convert.
bool ParseNumber(const std::string& text, double& out) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // The underscore check covers the whole text and the sign is stripped first, so both 1_000 and
  // -1_000 fail. The character loop below rejects octal and binary prefixes, inf and nan, because
  // their letters are outside the allowed set.
  if (s.empty() || text.find('_') != std::string::npos) return false;
  bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) {
    // A hexadecimal text converts only with a p exponent: 0x1p4 gives 16, while 0x10 is refused.
    if (s.find_first_of("pP") == std::string_view::npos) return false;
  } else {
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
          c != '+' && c != '-') {
        return false;
      }
    }
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Requiring strtod to consume the whole text rejects forms such as 1e or 1.2.3. Overflow to
  // infinity is refused, while underflow, which also sets ERANGE, keeps the small or zero result.
  if (end != text.c_str() + text.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

// "%s %T" of one element of a JSON list, as the list error shows it.
std::string ElementShown(const nlohmann::json& e) {
  switch (e.type()) {
    case nlohmann::json::value_t::string:
      return e.get<std::string>() + " string";
    case nlohmann::json::value_t::boolean:
      return std::string("%!s(bool=") + (e.get<bool>() ? "true" : "false") + ") bool";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "%!s(float64=" + util::FormatFloat(e.get<double>(), 'g') + ") float64";
    case nlohmann::json::value_t::object:
      return "map[] map[string]interface {}";
    case nlohmann::json::value_t::array:
      return "[] []interface {}";
    default:
      return "%!s(<nil>) <nil>";
  }
}

Result<ExprPtr> ParseList(const std::string& text) {
  // The bracket's joined lexeme texts are wrapped in brackets again and read as JSON, so "a","b"
  // becomes a string list and 1,2.5 a number list; the JSON parser's failure reason is passed
  // through.
  auto parsed = ::korvald::util::ParseBounded<nlohmann::json>("[" + text + "]");
  if (!parsed) return Fail(ParseError(parsed.error().reason));
  const nlohmann::json& arr = *parsed;
  if (arr.empty()) return Fail(ParseError("Empty Slice not castable"));
  // The first element fixes the kind of the list and every element must match it; booleans, nulls,
  // maps and nested lists are refused and described by ElementShown.
  if (arr[0].is_string()) {
    std::vector<std::string> v;
    for (const auto& e : arr) {
      if (!e.is_string()) return Fail(ParseError("Slice of unknow type " + ElementShown(e)));
      v.push_back(e.get<std::string>());
    }
    return ExprPtr(std::make_shared<const SliceStringLiteral>(std::move(v)));
  }
  if (arr[0].is_number()) {
    std::vector<double> v;
    for (const auto& e : arr) {
      if (!e.is_number()) return Fail(ParseError("Slice of unknow type " + ElementShown(e)));
      v.push_back(e.get<double>());
    }
    return ExprPtr(std::make_shared<const SliceNumberLiteral>(std::move(v)));
  }
  return Fail(ParseError("Slice of unknow type " + ElementShown(arr[0])));
}

}  // namespace

Result<Parser::Tok> Parser::scan() {
  // After unscan, the last token is returned again without lexing; only one token can be pushed
  // back this way, separately from the lexer's own pushback.
  if (buf_.unscan) {
    buf_.unscan = false;
    return buf_.tok;
  }
  auto t = scanWithMapping();
  if (!t) return t;
  buf_.tok = *t;
  return t;
}

Result<Parser::Tok> Parser::scanBracket() {
  // Each bracket holds either one name or a list. A single lexeme followed by ] is a field name,
  // and a [ right after it continues the path joined with dots, so [a][b] gives the identifier a.b
  // and [@x] gives @x. Anything else after the first lexeme makes the bracket a list.
  std::string ident;
  bool first = true;
  for (;;) {
    const std::string sep = first ? "" : ".";
    std::string read;  // every text read in this bracket, for a list
    Lexeme t = lex_.Next();
    if (t.kind == Lexeme::kEOF) return Fail(ParseError("list not terminated"));
    // [] is refused at once, before the list path is reached.
    if (t.Is(']')) return Fail(ParseError("Empty Slice not castable"));
    read += t.text;
    if (t.Is('@')) {
      ident += sep + "@";
      t = lex_.Next();
      if (t.kind == Lexeme::kEOF) return Fail(ParseError("list not terminated"));
      read += t.text;
    }
    ident += sep + t.text;
    Lexeme close = lex_.Next();
    if (close.Is(']')) {
      Lexeme after = lex_.Next();
      if (after.Is('[')) {
        first = false;
        continue;
      }
      // The lexeme after ] is not part of the field, so it goes back to the lexer for the next
      // scan.
      lex_.Unread(std::move(after));
      return Tok{IDENT, ident};
    }
    // Not a field: the bracket is a list up to its closing "]".
    for (Lexeme e = std::move(close); !e.Is(']'); e = lex_.Next()) {
      if (e.kind == Lexeme::kEOF) return Fail(ParseError("list not terminated"));
      // Texts are joined without the blanks between them, so [1, 2] yields 1,2, which is still
      // valid JSON once brackets are added.
      read += e.text;
    }
    return Tok{ARRAY, read};
  }
}

Result<Parser::Tok> Parser::scanWithMapping() {
  Lexeme t = lex_.Next();
  switch (t.kind) {
    case Lexeme::kEOF:
      return Tok{EOF_, ""};
    case Lexeme::kInt:
    case Lexeme::kFloat:
      return Tok{NUMBER, t.text};
    case Lexeme::kString:
      if (!t.terminated) return Fail(ParseError("literal not terminated"));
      return Tok{STRING, t.text};
    case Lexeme::kChar:
    case Lexeme::kRawString:
      return Tok{ILLEGAL, t.text};
    case Lexeme::kIdent: {
      std::string up = Upper(t.text);
      if (up == "AND") return Tok{AND, t.text};
      if (up == "OR") return Tok{OR, t.text};
      if (up == "XOR") return Tok{XOR, t.text};
      if (up == "NAND") return Tok{NAND, t.text};
      if (up == "IN") return Tok{IN, t.text};
      // NOT is valid only as NOT IN; anything else after it is pushed back and NOT itself becomes
      // ILLEGAL.
      if (up == "NOT") {
        Lexeme n = lex_.Next();
        if (n.kind == Lexeme::kIdent && Upper(n.text) == "IN") return Tok{NOTIN, "NOT IN"};
        lex_.Unread(std::move(n));
        return Tok{ILLEGAL, "NOT"};
      }
      if (up == "TRUE") return Tok{TRUE, t.text};
      if (up == "FALSE") return Tok{FALSE, t.text};
      // Among the remaining names, only those starting with C or P, in either case, are variable
      // references; every other identifier is ILLEGAL.
      if (up[0] == 'C' || up[0] == 'P') return Tok{IDENT, t.text};
      return Tok{ILLEGAL, t.text};
    }
    default:
      break;
  }
  if (t.Is('(')) return Tok{LPAREN, "("};
  if (t.Is(')')) return Tok{RPAREN, ")"};
  if (t.Is('=') || t.Is('!')) {
    const bool eq = t.Is('=');
    Lexeme n = lex_.Next();
    if (n.Is('=')) return eq ? Tok{EQ, "=="} : Tok{NEQ, "!="};
    if (n.Is('~')) return eq ? Tok{EREG, "=~"} : Tok{NEREG, "!~"};
    // A lone = or ! gives ILLEGAL carrying the text of the following lexeme, which is consumed.
    return Tok{ILLEGAL, n.text};
  }
  if (t.Is('<') || t.Is('>')) {
    const bool lt = t.Is('<');
    Lexeme n = lex_.Next();
    if (n.Is('=')) return lt ? Tok{LTE, "<="} : Tok{GTE, ">="};
    lex_.Unread(std::move(n));
    return lt ? Tok{LT, "<"} : Tok{GT, ">"};
  }
  if (t.Is('-')) {
    Lexeme n = lex_.Next();
    // A minus is accepted only directly before a number, producing a negative NUMBER text such as
    // -3; there is no subtraction operator.
    if (n.IsNumber()) return Tok{NUMBER, "-" + n.text};
    lex_.Unread(std::move(n));
    return Tok{ILLEGAL, "-"};
  }
  // $name gives a plain identifier without the dollar sign, while a $ before a number is kept, so
  // $5 stays $5.
  if (t.Is('$')) {
    Lexeme n = lex_.Next();
    if (n.kind == Lexeme::kIdent) return Tok{IDENT, n.text};
    if (n.IsNumber()) return Tok{IDENT, "$" + n.text};
    return Tok{ILLEGAL, "$" + n.text};
  }
  if (t.Is('/')) {
    std::string text = "/";
    // Lexemes between the slashes are joined without blanks and the slashes are kept, so
    // parseUnaryExpr's stripping of the first and last character yields the pattern; / a b / gives
    // ab.
    for (Lexeme n = lex_.Next(); !n.Is('/'); n = lex_.Next()) {
      if (n.kind == Lexeme::kEOF) return Fail(ParseError("pattern not terminated"));
      text += n.text;
    }
    return Tok{STRING, text + "/"};
  }
  if (t.Is('[')) return scanBracket();
  return Tok{ILLEGAL, t.text};
}

Result<ExprPtr> Parser::parseUnaryExpr() {
  auto t = scan();
  if (!t) return Fail(t.error());
  switch (t->tok) {
    case IDENT:
      return ExprPtr(std::make_shared<const VarRef>(t->lit));
    case NUMBER: {
      double v = 0;
      if (!ParseNumber(t->lit, v)) return Fail(ParseError("Unable to parse number"));
      return ExprPtr(std::make_shared<const NumberLiteral>(v));
    }
    case STRING:
      // Both STRING forms, quoted text and /pattern/, keep their delimiters, which are cut off
      // here; escape sequences are not decoded, so backslashes stay in the value.
      if (t->lit.size() < 2) return Fail(ParseError("literal not terminated"));
      return ExprPtr(std::make_shared<const StringLiteral>(t->lit.substr(1, t->lit.size() - 2)));
    case ARRAY:
      return ParseList(t->lit);
    case TRUE:
      return ExprPtr(std::make_shared<const BooleanLiteral>(true));
    case FALSE:
      return ExprPtr(std::make_shared<const BooleanLiteral>(false));
    case LPAREN: {
      // Each opening parenthesis counts as a node and raises nesting_ for the inner parseExpr;
      // nesting_ is lowered before the result is checked, so it stays balanced on error paths too.
      if (!countNode()) return Fail(TooManyNodes());
      if (nesting_ >= kMaxNesting) return Fail(TooDeep());
      ++nesting_;
      auto inner = parseExpr();
      --nesting_;
      if (!inner) return inner;
      auto close = scan();
      if (!close) return Fail(close.error());
      // Any other token here, including end of input as in (a AND b, gives Missing ).
      if (close->tok != RPAREN) return Fail(ParseError("Missing )"));
      return ExprPtr(std::make_shared<const ParenExpr>(std::move(*inner)));
    }
    default:
      return Fail(ParseError("Parsing error: tok=" + String(t->tok) + ", lit=" + t->lit));
  }
}

Result<ExprPtr> Parser::parseExpr() {
  auto lhs = parseUnaryExpr();
  if (!lhs) return lhs;
  ExprPtr expr = std::move(*lhs);
  for (;;) {
    auto t = scan();
    if (!t) return Fail(t.error());
    // An ILLEGAL token after an operand is an error at once, instead of ending the expression as
    // other non-operator tokens do.
    if (t->tok == ILLEGAL) return Fail(ParseError("ILLEGAL " + t->lit));
    if (!IsOperator(t->tok)) {
      // A token that is not an operator, such as ) or end of input, is pushed back for the caller;
      // parseUnaryExpr expects the ) there.
      unscan();
      return expr;
    }
    const Token op = t->tok;
    if (!countNode()) return Fail(TooManyNodes());
    auto rhs = parseUnaryExpr();
    if (!rhs) return rhs;
    // Regrouping looks only at the current top node. When the new operator's precedence is at
    // least that of the top node's operator, the new operator takes over the top node's right
    // operand. So for x op1 y op2 z, op2 with higher or equal precedence gives op1(x, op2(y, z)),
    // and lower precedence gives op2(op1(x, y), z). A parenthesized operand is a ParenExpr, not a
    // BinaryExpr, so it is never reopened.
    if (expr->kind() == Expr::Kind::kBinary) {
      const auto& b = static_cast<const BinaryExpr&>(*expr);
      if (Precedence(op) >= Precedence(b.Op)) {
        expr = std::make_shared<const BinaryExpr>(
            b.Op, b.LHS, std::make_shared<const BinaryExpr>(op, b.RHS, std::move(*rhs)));
        continue;
      }
    }
    expr = std::make_shared<const BinaryExpr>(op, std::move(expr), std::move(*rhs));
  }
}

Result<ExprPtr> ParseCondition(std::string_view text) {
  // A new Parser for each call keeps the lexer position, the pushback and the counters separate
  // between parses.
  Parser p(text);
  return p.parseExpr();
}

}  // namespace korvald::zelt::conditions
