/*
 * Writes an ordered document as JSON text, compact or indented. Writer walks the value by
 * recursion: Value dispatches on the kind, Container writes members or elements in their held
 * order and calls Value one level deeper, and WriteString and Base64 produce the texts. All output
 * collects in one buffer; a non-finite number ends the walk, and only the error is returned.
 */
#include "Plenvar/zelt/encoders/json_writer.h"

#include <cmath>

#include "Plenvar/util/go_format.h"

namespace korvald::zelt::encoders {
namespace {

using ::korvald::cust_error::Error;
using ::korvald::cust_error::Fail;
using ::korvald::cust_error::Status;
using structs::OrderedDoc;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  // cont checks the bound before it reads, so a sequence cut off at the end of s counts as
  // invalid.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes 0xC0 and 0xC1 could only begin overlong two-byte forms, so the range starts at
  // 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes (0x80 to 0xBF) and lead bytes from 0xF5 up are invalid.
  return 0;
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The bytes E2 80 A8 and E2 80 A9 encode U+2028 and U+2029, which get escaped; every other
    // valid sequence is copied unchanged.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

std::string Base64(const std::vector<uint8_t>& b) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes gives four characters; the loop stops with 0, 1 or 2 bytes
  // left.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(v >> k) & 63];
  }
  // One byte left gives two characters and "==": the byte 0x4D alone is written as "TQ==". An
  // empty input gives empty text.
  if (i + 1 == b.size()) {
    uint32_t v = b[i] << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

class Writer {
 public:
  Writer(bool indent, std::string_view prefix, std::string_view step)
      : indent_(indent), prefix_(prefix), step_(step) {}

  // depth counts the enclosing containers and only drives indentation.
  Status Value(const OrderedDoc& v, int depth) {
    switch (v.type()) {
      case OrderedDoc::value_t::object:
        return Container(v, depth, '{', '}', true);
      case OrderedDoc::value_t::array:
        return Container(v, depth, '[', ']', false);
      case OrderedDoc::value_t::string:
        WriteString(out_, v.get_ref<const std::string&>());
        return {};
      case OrderedDoc::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return {};
      case OrderedDoc::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return {};
      case OrderedDoc::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return {};
      case OrderedDoc::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) {
          return Fail(
              Error::InvalidArgument("json: unsupported value: " + util::FormatFloat(d, 'g')));
        }
        out_ += util::JsonNumber(d);
        return {};
      }
      case OrderedDoc::value_t::binary:
        WriteString(out_, Base64(v.get_binary()));
        return {};
      // null and any kind not listed above are written as null.
      default:
        out_ += "null";
        return {};
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  // With prefix "> " and an indent of two blanks, depth 2 begins a line with "> " followed by four
  // blanks.
  void NewLine(int depth) {
    if (!indent_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += step_;
  }

  Status Container(const OrderedDoc& v, int depth, char open, char close, bool object) {
    out_ += open;
    // An empty container closes at once, so indented output still writes {} and [] with no line
    // break.
    if (v.empty()) {
      out_ += close;
      return {};
    }
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      if (object) {
        WriteString(out_, it.key());
        out_ += indent_ ? ": " : ":";
      }
      // An error from a member returns at once and leaves out_ half written; the public functions
      // then return only the error.
      if (auto s = Value(*it, depth + 1); !s) return s;
    }
    // The closing bracket goes on its own line at the container's depth, one indent less than its
    // members.
    NewLine(depth);
    out_ += close;
    return {};
  }

  bool indent_;
  std::string_view prefix_;
  std::string_view step_;
  std::string out_;
};

}  // namespace

::korvald::cust_error::Result<std::string> WriteJson(const OrderedDoc& v) {
  Writer w(false, "", "");
  if (auto s = w.Value(v, 0); !s) return Fail(s.error());
  return w.Take();
}

::korvald::cust_error::Result<std::string> WriteJsonIndent(const OrderedDoc& v,
                                                           std::string_view prefix,
                                                           std::string_view indent) {
  Writer w(true, prefix, indent);
  if (auto s = w.Value(v, 0); !s) return Fail(s.error());
  return w.Take();
}

}  // namespace korvald::zelt::encoders
