// Token: the token kinds of the condition language, their text forms and precedences.
// Values are fixed (they show in error texts only as their names); thread-safe constants.
#pragma once

#include <cstdint>
#include <string>

namespace korvald::zelt::conditions {

enum Token : int64_t {
  ILLEGAL = 0,
  EOF_ = 1,  // "EOF"; named EOF_ because <cstdio> defines EOF
  literalBegin = 2,
  IDENT = 3,
  NUMBER = 4,
  STRING = 5,
  ARRAY = 6,
  TRUE = 7,
  FALSE = 8,
  literalEnd = 9,
  operatorBegin = 10,
  AND = 11,
  OR = 12,
  EQ = 13,
  NEQ = 14,
  LT = 15,
  LTE = 16,
  GT = 17,
  GTE = 18,
  NAND = 19,
  XOR = 20,
  EREG = 21,
  NEREG = 22,
  IN = 23,
  NOTIN = 24,
  operatorEnd = 25,
  LPAREN = 26,
  RPAREN = 27,
};

// The text form: "ILLEGAL", "EOF", "IDENT", "==", "NOT IN", "(" ...; empty for the markers and
// for values outside the table.
std::string String(Token t);

inline bool IsOperator(Token t) { return t > operatorBegin && t < operatorEnd; }

// OR, XOR 1; AND, NAND 2; comparisons, =~, !~, IN, NOT IN 3; anything else 0.
int Precedence(Token t);

}  // namespace korvald::zelt::conditions
