// Command-line options of the server: a dash (or two) and the name, then the value either as the
// next argument or after "=". Parsing stops at the first argument that is not an option; such
// arguments are ignored. "-h" and "-help" ask for the list of options.
//
//   option  kind     default                     description
//   cfg     text     "./config.db.json"          configuration file
//   cpu     integer  1                           CPU count
//   size    text     "500gb"                     max base size
//   debug   integer  0                           extend log to debug
//   tp      integer  7777                        tcp port
//
// Only options present on the command line override the configuration (IsSet).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace korvald {

struct Options {
  std::string cfg;
  int64_t cpu = 1;
  std::string size = "500gb";
  int64_t debug = 0;
  int64_t tp = 7777;

  // The names of the options present on the command line.
  std::set<std::string> set;
  bool IsSet(const std::string& name) const { return set.count(name) > 0; }
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
  Options options;
  // For kHelp and kError: what to print (the error line, if any, then the list of options).
  std::string message;
};

// Parses args (the program name excluded); main_path is the folder the default "cfg" lies in.
ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& main_path);

// The list of options with their descriptions and defaults, as help and errors print it.
std::string OptionsUsage(const std::string& main_path);

// Debug settings derived from the "debug" option.
struct DebugSettings {
  bool mode = false;
  int level = 0;
  bool write = false;
};
DebugSettings DeriveDebug(int64_t debug);

}  // namespace korvald
