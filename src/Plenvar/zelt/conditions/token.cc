/*
 * Maps each token kind to the text shown in error messages and to how tightly it binds; String and
 * Precedence are independent lookups that fall to a default for markers or unlisted values.
 */
#include "Plenvar/zelt/conditions/token.h"

namespace korvald::zelt::conditions {

std::string String(Token t) {
  switch (t) {
    case ILLEGAL:
      return "ILLEGAL";
    case EOF_:
      return "EOF";
    case IDENT:
      return "IDENT";
    case NUMBER:
      return "NUMBER";
    case STRING:
      return "STRING";
    case ARRAY:
      return "ARRAY";
    case TRUE:
      return "TRUE";
    case FALSE:
      return "FALSE";
    case AND:
      return "AND";
    case OR:
      return "OR";
    case EQ:
      return "==";
    case NEQ:
      return "!=";
    case LT:
      return "<";
    case LTE:
      return "<=";
    case GT:
      return ">";
    case GTE:
      return ">=";
    case NAND:
      return "NAND";
    case XOR:
      return "XOR";
    case EREG:
      return "=~";
    case NEREG:
      return "!~";
    case IN:
      return "IN";
    case NOTIN:
      return "NOT IN";
    case LPAREN:
      return "(";
    case RPAREN:
      return ")";
    // The range markers literalBegin, literalEnd, operatorBegin and operatorEnd land here, so they
    // print as empty text.
    default:
      return "";
  }
}

int Precedence(Token t) {
  switch (t) {
    case OR:
    case XOR:
      return 1;
    case AND:
    case NAND:
      return 2;
    case EQ:
    case NEQ:
    case LT:
    case LTE:
    case GT:
    case GTE:
    case EREG:
    case NEREG:
    case IN:
    case NOTIN:
      return 3;
    // IDENT, literals, parentheses and EOF_ get 0: in "Ca OR Cb == 1", == (3) binds before OR (1).
    default:
      return 0;
  }
}

}  // namespace korvald::zelt::conditions
