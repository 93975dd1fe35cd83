/*
 * Parses the server's command-line flags against the kDefs table, accepting -name value,
 * -name=value and the same with two dashes, and builds the usage text from that same table.
 * ParseOptions fills Options and records each name given. It can instead return a help outcome
 * carrying the usage, or an error whose message is the failing line followed by the usage.
 * DeriveDebug turns the -debug number into log settings.
 */
#include "options.h"

#include <charconv>
#include <climits>

namespace korvald {
namespace {

enum class OptKind { kText, kInt };

struct OptDef {
  const char* name;
  OptKind kind;
  const char* description;
};

// The table drives both lookup and the order of the usage text. A name added here also needs its
// field assigned in ParseOptions, or it is accepted and its value dropped.
constexpr OptDef kDefs[] = {
    {"cfg", OptKind::kText, "configuration file"},
    {"cpu", OptKind::kInt, "CPU count"},
    {"debug", OptKind::kInt, "extend log to debug"},
    {"size", OptKind::kText, "max base size"},
    {"tp", OptKind::kInt, "tcp port"},
};

const OptDef* Find(const std::string& name) {
  for (const auto& d : kDefs) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

bool ParseInt(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  // One leading plus sign is allowed, since from_chars accepts only a minus.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *out);
  // The whole text must be the number: "12x" fails the end check, and a value outside int64 fails
  // through ec.
  return ec == std::errc() && p == e;
}

}  // namespace

std::string OptionsUsage(const std::string& main_path) {
  Options defaults;
  std::string out = "Usage of korvald:\n";
  for (const auto& d : kDefs) {
    std::string name = d.name;
    out +=
        "  -" + name + (d.kind == OptKind::kInt ? " int" : " string") + "\n    \t" + d.description;
    // The cfg default depends on main_path, so it is not taken from Options.
    if (name == "cfg") out += " (default \"" + main_path + "config.db.json\")";
    if (name == "cpu") out += " (default " + std::to_string(defaults.cpu) + ")";
    if (name == "size") out += " (default \"" + defaults.size + "\")";
    if (name == "tp") out += " (default " + std::to_string(defaults.tp) + ")";
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& main_path) {
  ParseOutcome out;
  // Set before parsing, so the configuration path follows main_path unless -cfg is given.
  out.options.cfg = main_path + "config.db.json";
  auto fail = [&](const std::string& line) {
    out.kind = ParseOutcome::Kind::kError;
    out.message = line + "\n" + OptionsUsage(main_path);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare "-", or any argument not starting with a dash, stops parsing, and everything after it
    // is ignored, as after "--".
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    // -name and --name are the same flag; a third dash or a leading '=' is rejected.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Split at the first '=', so -cfg=a=b gives the value "a=b", and -cpu= gives an empty value
    // that then fails to parse.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // Help ends parsing as soon as it is met; a help flag placed after an invalid flag is never
    // reached.
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::Kind::kHelp;
      out.message = OptionsUsage(main_path);
      return out;
    }
    const OptDef* def = Find(name);
    if (def == nullptr) return fail("flag provided but not defined: -" + name);
    // Without '=', the next argument is the value whatever it looks like, so -cfg -debug takes
    // "-debug" as the path.
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (def->kind == OptKind::kInt) {
      int64_t v = 0;
      if (!ParseInt(value, &v)) {
        return fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
      }
      if (name == "cpu") out.options.cpu = v;
      if (name == "debug") out.options.debug = v;
      if (name == "tp") out.options.tp = v;
    } else {
      if (name == "cfg") out.options.cfg = value;
      if (name == "size") out.options.size = value;
    }
    // Recorded only after a valid value; a repeated flag keeps its last value.
    out.options.set.insert(name);
  }
  return out;
}

DebugSettings DeriveDebug(int64_t n) {
  DebugSettings s;
  if (n <= 0) return s;
  s.mode = true;
  // Each tenth of n is taken off the level, and an n of 10 or more also turns on writing: 7 gives
  // level 7 without write, and 25 gives level 23 with write.
  int64_t level = n - n / 10;
  // An int64 input can exceed int, so the level is capped at INT_MAX.
  s.level = level > INT_MAX ? INT_MAX : static_cast<int>(level);
  s.write = n / 10 > 0;
  return s;
}

}  // namespace korvald
