// The start-up steps of the entry point that reach into other modules: the configuration, the
// catalogue store and the base registry. Each returns an error whose text the entry point logs
// before it ends the process with status 1.
#pragma once

#include <cstdint>
#include <string>

#include "cust_error/error.h"
#include "options.h"

namespace korvald {

// What later start-up steps need from the loaded configuration (after the option overrides).
struct StartupSettings {
  int64_t cpu = 0;
  std::string tcp_address;
  int64_t tcp_port = 0;
};

// Checks the configuration path against the reserved folders ("invalid path config"), loads the
// file, applies the options present on the command line (cpu, tp) and hands the size option to
// the engine.
cust_error::Status LoadConfiguration(const std::string& main_path, const char* argv0,
                                     const Options& opts, StartupSettings* out);

// Opens the catalogue store under the main folder ("cfg/main.cfg") with its collections.
cust_error::Status OpenCatalogue(const std::string& main_path);

// Initialises the base registry; DisposeBases closes every open base.
cust_error::Status InitBases();
void DisposeBases();

}  // namespace korvald
