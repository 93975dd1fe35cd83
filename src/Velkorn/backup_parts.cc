/*
 * Finds the temporary .part files that backup runs of one task left behind. Folders expands a
 * folder mask component by component, matching each component that has a placeholder against the
 * sub-folders listed at every level found so far. LeftBackupParts then lists each of those
 * folders. It keeps the regular, non-symlink files whose whole name matches the task's part-name
 * pattern and that BackupFilePath accepts.
 */
#include "Velkorn/backup_parts.h"

#include <re2/re2.h>

#include <filesystem>
#include <system_error>

#include "Velkorn/backup_run.h"
#include "Velkorn/backup_target.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;

bool HasPlaceholder(std::string_view mask, std::string_view baseName) {
  // NameMaskPattern quotes placeholder-free text exactly as QuoteMeta does on the whole mask, so
  // equal strings mean no placeholder was found.
  return NameMaskPattern(mask, baseName) !=
         RE2::QuoteMeta(re2::StringPiece(mask.data(), mask.size()));
}

// The existing folders that `mask` can become: component by component, a component with a
// placeholder matched against the sub-folders of each folder found so far.
std::vector<fs::path> Folders(std::string_view mask, std::string_view baseName) {
  const fs::path clean = fs::path(std::string(mask)).lexically_normal();
  // Starts from the root for an absolute mask, and from an empty path (listed as the current
  // folder) for a relative one.
  std::vector<fs::path> found = {clean.is_absolute() ? fs::path("/") : fs::path()};
  for (const fs::path& part : clean.relative_path()) {
    const std::string text = part.string();
    if (text.empty()) continue;  // the empty last element of a path ending in "/"
    std::vector<fs::path> next;
    if (!HasPlaceholder(text, baseName)) {
      // A plain component is appended without checking that it exists; listing a missing folder
      // later just adds nothing.
      for (const fs::path& f : found) next.push_back(f / part);
    } else {
      const RE2 re(NameMaskPattern(text, baseName));
      for (const fs::path& f : found) {
        std::error_code ec;
        for (fs::directory_iterator it(f.empty() ? fs::path(".") : f, ec), end; !ec && it != end;
             it.increment(ec)) {
          const std::string name = it->path().filename().string();
          std::error_code kind;
          if (it->is_directory(kind) && RE2::FullMatch(name, re)) next.push_back(f / name);
        }
      }
    }
    found = std::move(next);
    if (found.empty()) break;
  }
  return found;
}

}  // namespace

std::vector<std::string> LeftBackupParts(std::string_view folderMask, std::string_view nameMask,
                                         std::string_view baseName, int64_t taskId) {
  const RE2 part("\\." + NameMaskPattern(nameMask, baseName) + "\\." + std::to_string(taskId) +
                 "\\.part");
  std::vector<std::string> out;
  if (!part.ok()) return out;
  for (const fs::path& folder : Folders(folderMask, baseName)) {
    std::error_code ec;
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code kind;
      if (!RE2::FullMatch(name, part) || !it->is_regular_file(kind) || it->is_symlink(kind)) {
        continue;
      }
      // Where no run may write, no run has left anything.
      auto path = BackupFilePath(folder.string(), name);
      if (path) out.push_back(std::move(*path));
    }
  }
  return out;
}

}  // namespace korvald::velkorn
