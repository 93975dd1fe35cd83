/*
 * Splits condition source into lexemes on demand. Next first returns lexemes pushed back through
 * Unread, last in first out, before scanning new text, so a caller can look several tokens ahead
 * and give them back. Scan skips blanks and comments, then hands numbers to Number and quoted
 * literals to Quoted. Every path advances pos_ and none fails; end of input comes back as a kEOF
 * lexeme.
 */
#include "Plenvar/zelt/conditions/lexer.h"

#include <cctype>

namespace korvald::zelt::conditions {
namespace {

// Bytes from 0x80 up count as letters, so all bytes of a multi-byte UTF-8 character stay inside
// one identifier.
bool IsLetter(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

Lexeme Lexer::Next() {
  if (!back_.empty()) {
    Lexeme l = std::move(back_.back());
    back_.pop_back();
    return l;
  }
  return Scan();
}

Lexeme Lexer::Scan() {
  for (;;) {
    while (pos_ < src_.size() &&
           (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n' || src_[pos_] == '\r')) {
      ++pos_;
    }
    // The loop repeats so that blanks and comments may alternate; a line comment stops before its
    // line feed, which the next pass skips as a blank.
    if (pos_ + 1 < src_.size() && src_[pos_] == '/' && src_[pos_ + 1] == '/') {
      size_t nl = src_.find('\n', pos_);
      pos_ = nl == std::string_view::npos ? src_.size() : nl;
      continue;
    }
    if (pos_ + 1 < src_.size() && src_[pos_] == '/' && src_[pos_ + 1] == '*') {
      size_t end = src_.find("*/", pos_ + 2);
      // An unclosed block comment swallows the rest of the source, so the next result is kEOF.
      pos_ = end == std::string_view::npos ? src_.size() : end + 2;
      continue;
    }
    break;
  }
  if (pos_ >= src_.size()) return Lexeme{};
  unsigned char c = static_cast<unsigned char>(src_[pos_]);
  if (IsLetter(c)) {
    size_t start = pos_;
    while (pos_ < src_.size() && (IsLetter(static_cast<unsigned char>(src_[pos_])) ||
                                  IsDigit(static_cast<unsigned char>(src_[pos_])))) {
      ++pos_;
    }
    return Lexeme{Lexeme::kIdent, std::string(src_.substr(start, pos_ - start))};
  }
  if (IsDigit(c) ||
      (c == '.' && pos_ + 1 < src_.size() && IsDigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
    return Number();
  }
  if (c == '"') return Quoted('"', Lexeme::kString);
  if (c == '\'') return Quoted('\'', Lexeme::kChar);
  if (c == '`') {
    size_t end = src_.find('`', pos_ + 1);
    bool ok = end != std::string_view::npos;
    size_t stop = ok ? end + 1 : src_.size();
    Lexeme l{Lexeme::kRawString, std::string(src_.substr(pos_, stop - pos_)), ok};
    pos_ = stop;
    return l;
  }
  // Any other character: one UTF-8 sequence.
  size_t n = 1;
  // A lead byte of 0xC0 or above starts a multi-byte UTF-8 sequence, so the continuation bytes
  // (10xxxxxx) that follow are taken with it; an ASCII byte stays alone.
  if (c >= 0xC0) {
    while (pos_ + n < src_.size() && (static_cast<unsigned char>(src_[pos_ + n]) & 0xC0) == 0x80) {
      ++n;
    }
  }
  Lexeme l{Lexeme::kOther, std::string(src_.substr(pos_, n))};
  pos_ += n;
  return l;
}

Lexeme Lexer::Number() {
  size_t start = pos_;
  bool is_float = false;
  auto at = [&](size_t i) -> char { return i < src_.size() ? src_[i] : '\0'; };
  auto digits = [&](auto pred) {
    while (pos_ < src_.size() &&
           (pred(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) {
      ++pos_;
    }
  };
  char p1 = static_cast<char>(std::tolower(static_cast<unsigned char>(at(pos_ + 1))));
  // After 0x, 0o or 0b the same run of hexadecimal digits is taken. Only the hexadecimal form can
  // gain a fraction or a p exponent and become kFloat, so 0x1p3 lexes as one float token.
  if (at(pos_) == '0' && (p1 == 'x' || p1 == 'o' || p1 == 'b')) {
    pos_ += 2;
    const bool hex = p1 == 'x';
    digits([](unsigned char ch) { return std::isxdigit(ch) != 0; });
    if (hex && at(pos_) == '.') {
      is_float = true;
      ++pos_;
      digits([](unsigned char ch) { return std::isxdigit(ch) != 0; });
    }
    if (hex && (at(pos_) == 'p' || at(pos_) == 'P')) {
      is_float = true;
      ++pos_;
      if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
      digits(IsDigit);
    }
  } else {
    digits(IsDigit);
    // A trailing point or a bare exponent still marks the token as float, for example 1. or 1e;
    // whether the text is valid is left to the number conversion.
    if (at(pos_) == '.') {
      is_float = true;
      ++pos_;
      digits(IsDigit);
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      is_float = true;
      ++pos_;
      if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
      digits(IsDigit);
    }
  }
  return Lexeme{is_float ? Lexeme::kFloat : Lexeme::kInt,
                std::string(src_.substr(start, pos_ - start))};
}

Lexeme Lexer::Quoted(char quote, Lexeme::Kind kind) {
  size_t start = pos_++;
  bool ok = false;
  while (pos_ < src_.size()) {
    char ch = src_[pos_];
    // A line feed ends the literal as unterminated, and a backslash skips the next byte so that an
    // escaped quote does not close the literal.
    if (ch == '\n') break;
    ++pos_;
    if (ch == '\\' && pos_ < src_.size()) {
      ++pos_;
      continue;
    }
    if (ch == quote) {
      ok = true;
      break;
    }
  }
  return Lexeme{kind, std::string(src_.substr(start, pos_ - start)), ok};
}

}  // namespace korvald::zelt::conditions
