/*
 * Brings a path into its absolute, lexically normal form, with the symlinks of its existing prefix
 * resolved where needed, and compares its components. ValidPath checks the first component below
 * the root against a fixed list, in which an entry with '*' matches by prefix.
 * InMainReservedFolder resolves both paths and tests whether the path lies in any of three
 * subfolders. When a filesystem call fails, ValidPath refuses the path and InMainReservedFolder
 * reports it reserved.
 */
#include "Velkorn/Util/path_validator/path_validator.h"

#include <array>
#include <string>
#include <system_error>

namespace korvald::path_validator {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 14> kInvalidLinux{
    "dev",  "cdrom", "etc", "lib*", "lost+found", "opt", "proc",
    "root", "sbin",  "srv", "sys",  "tmp",        "usr", "var",
};

bool Matches(std::string_view entry, std::string_view name) {
  if (entry == name) return true;
  size_t star = entry.find('*');
  if (star == std::string_view::npos) return false;
  // Example: entry "lib*" and name "lib64" have the star at 3 and share the prefix "lib", so they
  // match; "li" does not.
  return name.substr(0, star) == entry.substr(0, star);
}

// The absolute, lexically cleaned form; an empty path stands for the working folder.
bool AbsoluteClean(std::string_view path, fs::path& out) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path.empty() ? "." : path), ec);
  if (ec) return false;
  out = p.lexically_normal();
  return true;
}

// Absolute, symlinks of the existing prefix resolved, cleaned, without a final separator.
bool Resolve(std::string_view path, fs::path& out) {
  fs::path abs;
  if (!AbsoluteClean(path, abs)) return false;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) return false;
  r = r.lexically_normal();
  // A trailing separator leaves an empty filename; dropping it keeps IsWithin free of an empty
  // last component, while the root is kept as it is.
  if (!r.has_filename() && r != r.root_path()) r = r.parent_path();
  out = r;
  return true;
}

}  // namespace

bool IsWithin(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  // Each folder component must equal the path's component at the same place; a path shorter than
  // the folder fails.
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<fs::path> Resolved(std::string_view path) {
  fs::path out;
  if (!Resolve(path, out)) return std::nullopt;
  return out;
}

bool ValidPath(std::string_view path) {
  fs::path abs;
  if (!AbsoluteClean(path, abs)) return false;
  auto it = abs.begin();
  if (it == abs.end()) return true;
  ++it;  // the root
  // The root alone has no first component and passes.
  if (it == abs.end() || it->empty()) return true;
  std::string first = it->string();
  for (std::string_view entry : kInvalidLinux) {
    if (Matches(entry, first)) return false;
  }
  return true;
}

bool InMainReservedFolder(std::string_view path, const fs::path& main_folder) {
  fs::path p;
  fs::path main;
  // When either path cannot be resolved, it counts as reserved, so the path is refused as a base
  // folder.
  if (!Resolve(path, p) || !Resolve(main_folder.string(), main)) return true;
  for (const char* sub : {"cfg", "log", "client"}) {
    if (IsWithin(p, main / sub)) return true;
  }
  return false;
}

}  // namespace korvald::path_validator
