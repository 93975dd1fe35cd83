// Lexer: the C-family tokenizer under the condition parser. It yields identifiers (letters,
// digits, "_"; bytes from 0x80 count as letters), integer and floating-point numbers (decimal,
// 0x/0o/0b prefixes, "_" separators, fractions, exponents), character literals, double-quoted
// strings and back-quoted raw strings (quotes included in the text), and any other character as
// a token of its own. Blanks, tabs, line feeds and carriage returns separate tokens; comments
// ("//" to the line's end, "/*" to "*/") are skipped. It never fails: an unterminated literal
// is returned as far as it goes, marked unterminated.
// Thread-safety: one lexer per parse; not shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvald::zelt::conditions {

struct Lexeme {
  enum Kind { kEOF, kIdent, kInt, kFloat, kChar, kString, kRawString, kOther };
  Kind kind = kEOF;
  std::string text;
  bool terminated = true;  // strings and character literals: the closing quote was found

  bool Is(char c) const { return kind == kOther && text.size() == 1 && text[0] == c; }
  bool IsNumber() const { return kind == kInt || kind == kFloat; }
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Lexeme Next();
  // Makes the next Next() return `l` again (any number may be pushed back).
  void Unread(Lexeme l) { back_.push_back(std::move(l)); }

 private:
  Lexeme Scan();
  Lexeme Number();
  Lexeme Quoted(char quote, Lexeme::Kind kind);

  std::string_view src_;
  size_t pos_ = 0;
  std::vector<Lexeme> back_;
};

}  // namespace korvald::zelt::conditions
