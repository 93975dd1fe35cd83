// Process-wide constants of the main folder and of the files the server creates.
//
// MainPath is the main folder, the process's working folder, as the text "./"; every file the
// server names without a folder lies under it. The entry point sets it before anything else runs
// and nothing changes it afterwards, so reading it needs no lock.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvald::config {

inline std::string MainPath = "./";

// Modes of the files and folders that the server and the engine create.
struct Conf {
  mode_t FileMode;
  mode_t DirMode;
};
inline constexpr Conf DefaultConfig{0644, 0755};

}  // namespace korvald::config
