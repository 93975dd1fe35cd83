// Path rules for configuration paths, base folders and web path parameters.
//
// ValidPath: false when the first component of the path's absolute, cleaned form (a relative path
// is taken from the working folder) is a reserved top-level folder: "dev", "cdrom", "etc",
// "lib*" (every name beginning with "lib"), "lost+found", "opt", "proc", "root", "sbin", "srv",
// "sys", "tmp", "usr", "var". The root folder itself is valid. The check is lexical: it follows
// no symlinks.
//
// InMainReservedFolder: true when the path's absolute, cleaned form, with the symlinks of its
// existing prefix resolved, is or lies below "cfg", "log" or "client" of the main folder (itself
// resolved the same way). Base folders must not lie there: the server's catalogue, log files and
// web client live there. A path that cannot be resolved (no permission on a folder of it) counts
// as reserved.
//
// Thread-safety: pure functions (they read the file system and the working folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvald::path_validator {

bool ValidPath(std::string_view path);

bool InMainReservedFolder(std::string_view path, const std::filesystem::path& main_folder);

// The path's absolute, cleaned form with the symlinks of its existing prefix resolved, without a
// final separator; none when it cannot be resolved.
std::optional<std::filesystem::path> Resolved(std::string_view path);

// True when `path` is `folder` or lies below it, compared component by component as given.
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace korvald::path_validator
