/*
 * Finds, deletes and renames one base's files by building their exact names from its prefix.
 * ChunkFiles lists the numbered chunks by reading the folder and parsing each numeric suffix.
 * BaseFiles adds the data file and the side files that exist. MoveBaseFiles renames that list to a
 * new prefix after checking every target and reverses its own renames on failure.
 * UndoMoveBaseFiles lists the files under the new prefix and renames them back, logging rather
 * than returning errors.
 */
#include "Velkorn/base_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Velkorn/logger/logger.h"
#include "base_fs/file.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
namespace fs = std::filesystem;

namespace {

// The order in which BaseFiles lists side files; RemoveBaseFiles keeps its own list, which adds
// ".db".
constexpr const char* kSideFiles[] = {".bmi", ".dmi", ".srd", ".lock"};

bool AllDigits(std::string_view s) {
  // Only '0' to '9' count, so "7a", which stoull would read as 7, is not taken for a chunk.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Exists(const std::string& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as present; a failed query
  // counts as absent.
  return fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string DataFileName(const std::string& prefix, const std::string& fsType) {
  if (fsType == "fs") return prefix + ".db";
  if (fsType == "fs_mp") return prefix + ".p0";
  return prefix;
}

Result<std::vector<std::string>> ChunkFiles(const std::string& prefix) {
  const fs::path p(prefix);
  // A bare name has no parent path and is looked for in the current folder.
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  const std::string stem = p.filename().string() + ".p";
  std::vector<std::pair<uint64_t, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing folder means no chunks, not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return Fail(Error::Io("open " + dir + ": " + ec.message()));
  }
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // With prefix "/d/b" the stem is "b.p": "b.p12" gives digits "12", "b.px" fails the digit
    // test, and "bb.p1" fails the stem compare.
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string digits = name.substr(stem.size());
    // At most 18 digits keeps the value at or below 999999999999999999, which fits uint64_t, so
    // stoull cannot throw here.
    if (!AllDigits(digits) || digits.size() > 18) continue;
    found.emplace_back(std::stoull(digits), (fs::path(dir) / name).string());
  }
  // Sorting on the parsed number puts ".p2" before ".p10", the reverse of a sort by name.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Result<std::vector<std::string>> BaseFiles(const std::string& prefix, const std::string& fsType) {
  std::vector<std::string> out;
  if (fsType == "fs_mp") {
    auto chunks = ChunkFiles(prefix);
    if (!chunks) return Fail(chunks.error());
    out = std::move(*chunks);
  } else if (fsType == "fs") {
    // Other types have no data file in this list, only side files.
    if (Exists(prefix + ".db")) out.push_back(prefix + ".db");
  }
  for (const char* ext : kSideFiles) {
    if (Exists(prefix + ext)) out.push_back(prefix + ext);
  }
  return out;
}

Status RemoveBaseFiles(const std::string& prefix) {
  auto chunks = ChunkFiles(prefix);
  if (!chunks) return Fail(chunks.error());
  std::vector<std::string> files = std::move(*chunks);
  // ".db" is listed for every type, and ENOENT is skipped below, so removal works without the
  // file-system type.
  for (const char* ext : {".db", ".bmi", ".srd", ".dmi", ".lock"}) files.push_back(prefix + ext);
  for (const auto& f : files) {
    // The first failure other than absence stops the loop; files removed before it stay removed.
    if (std::remove(f.c_str()) != 0 && errno != ENOENT) {
      return Fail(base_fs::SysError("remove", f, errno));
    }
  }
  return {};
}

namespace {

std::string Renamed(const std::string& file, const std::string& oldPrefix,
                    const std::string& newPrefix) {
  // Requires file to begin with oldPrefix, as every name from BaseFiles does: "/a/b.p3" from
  // "/a/b" to "/c/d" gives "/c/d.p3".
  return newPrefix + file.substr(oldPrefix.size());
}

}  // namespace

Status MoveBaseFiles(const std::string& oldPrefix, const std::string& newPrefix,
                     const std::string& fsType) {
  // With equal prefixes every file would be its own target and the check below would refuse the
  // move.
  if (oldPrefix == newPrefix) return {};
  auto files = BaseFiles(oldPrefix, fsType);
  if (!files) return Fail(files.error());
  for (const auto& f : *files) {
    // On POSIX, rename replaces an existing target, which this check keeps from happening.
    if (Exists(Renamed(f, oldPrefix, newPrefix))) return Fail(cust_error::BaseAlreadyExist);
  }
  std::vector<std::string> done;
  for (const auto& f : *files) {
    const std::string to = Renamed(f, oldPrefix, newPrefix);
    if (std::rename(f.c_str(), to.c_str()) != 0) {
      // errno is read at once, before logging and the renames back can change it.
      Error err = base_fs::SysError("rename", f, errno);
      LOG_ERROR(err.Message());
      // Each file already moved is renamed back from its new name; a failed rename back is logged
      // and the rest are still tried.
      for (const auto& back : done) {
        const std::string from = Renamed(back, oldPrefix, newPrefix);
        if (std::rename(from.c_str(), back.c_str()) != 0) {
          LOG_ERROR(base_fs::SysError("rename", from, errno).Message());
        }
      }
      return Fail(err);
    }
    // A file is recorded only after its rename succeeded, so the failing file is never renamed
    // back.
    done.push_back(f);
  }
  return {};
}

void UndoMoveBaseFiles(const std::string& oldPrefix, const std::string& newPrefix,
                       const std::string& fsType) {
  if (oldPrefix == newPrefix) return;
  // Listing under the new prefix moves back only files that are there; a failed listing is logged
  // and nothing moves.
  auto files = BaseFiles(newPrefix, fsType);
  if (!files) {
    LOG_ERROR(files.error().Message());
    return;
  }
  for (const auto& f : *files) {
    const std::string to = Renamed(f, newPrefix, oldPrefix);
    // A failed rename is logged and the remaining files are still tried.
    if (std::rename(f.c_str(), to.c_str()) != 0) {
      LOG_ERROR(base_fs::SysError("rename", f, errno).Message());
    }
  }
}

}  // namespace korvald::velkorn
