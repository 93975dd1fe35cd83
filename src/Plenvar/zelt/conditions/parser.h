// Parser: turns a condition text into an expression tree (ast.h).
//
// Grammar, loosely: expr := operand (operator operand)*, where an operand is a document key
// (an identifier beginning with C or P in either case, "$name", "$<number>", or "[field]" with
// further "[field]"s joined by "."), a number (optionally after "-"), a double-quoted string, a
// "/.../" pattern, a list "[a, b, ...]" of texts or of numbers, TRUE or FALSE in any case, or a
// parenthesised expr. Operators: AND OR XOR NAND (any case), == != < <= > >= =~ !~ IN NOT IN.
// Precedence climbs one level only: a new operator of greater or equal precedence than the tree's
// own takes the tree's right operand (so "Ca AND Cb AND Cc" is "Ca AND (Cb AND Cc)"). Text after a
// complete expression that does not begin with an operator is not examined.
// A condition with more than kMaxNodes operators and parentheses together is refused with
// "Parsing error: more than 1000 operators and parentheses": the tree is as deep as that count at
// most, and its evaluation, text forms and release all descend by recursion. Parentheses nested
// more than kMaxNesting deep are refused with "Parsing error: parentheses nested deeper than 100
// levels": the parser itself descends once per level, with larger frames.
// Thread-safety: one parser per text; the resulting tree is immutable and may be shared.
#pragma once

#include <string>
#include <string_view>

#include "Plenvar/zelt/conditions/ast.h"
#include "Plenvar/zelt/conditions/lexer.h"
#include "Plenvar/zelt/status.h"

namespace korvald::zelt::conditions {

inline constexpr int kMaxNodes = 1000;
inline constexpr int kMaxNesting = 100;

class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  Result<ExprPtr> parseExpr();

 private:
  struct Tok {
    Token tok = ILLEGAL;
    std::string lit;
  };

  Result<ExprPtr> parseUnaryExpr();
  Result<Tok> scan();  // honours unscan
  void unscan() { buf_.unscan = true; }
  Result<Tok> scanWithMapping();
  Result<Tok> scanBracket();
  // Counts one operator or parenthesis; false once there are more than kMaxNodes.
  bool countNode() { return ++nodes_ <= kMaxNodes; }

  Lexer lex_;
  int nodes_ = 0;
  int nesting_ = 0;  // open parentheses around the operand being parsed
  struct {
    Tok tok;
    bool unscan = false;
  } buf_;
};

// Parses a whole condition text.
Result<ExprPtr> ParseCondition(std::string_view text);

}  // namespace korvald::zelt::conditions
