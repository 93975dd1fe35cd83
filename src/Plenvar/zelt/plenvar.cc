/*
 * Implements the store: path checks that keep every folder and file strictly below the root and
 * out of .tmp, cached reads, and durable writes. Readers take mtx_ shared; every method that
 * changes disk takes it exclusive and updates CacheFileList and CacheDocument only after the disk
 * change succeeded.
 */
#include "Plenvar/zelt/plenvar.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Plenvar/util/default_config.h"
#include "Plenvar/util/fs.h"
#include "Plenvar/util/go_format.h"
#include "Plenvar/zelt/crypt/aes_gcm.h"
#include "Plenvar/zelt/cust_error/prj_error.h"
#include "Plenvar/zelt/insert.h"
#include "Plenvar/zelt/remove.h"
#include "Plenvar/zelt/select.h"
#include "Plenvar/zelt/update.h"

namespace korvald::zelt {
namespace {

constexpr std::string_view kTmpFolder = ".tmp";

// A key is one file name: "a.json" passes, while "", ".", "..", "a/b" and any key holding NUL are
// refused.
bool ValidKey(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// No "." or ".." segment and no NUL; empty segments (doubled or edge slashes) are allowed.
bool ValidSegments(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  for (;;) {
    size_t slash = p.find('/', pos);
    // The last segment runs to the end of the string; for "a//b" the segments are "a", "" and "b",
    // and the empty one passes.
    std::string_view seg = p.substr(pos, slash == std::string_view::npos ? p.npos : slash - pos);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// The path relative to the root, or nullopt when `p` (cleaned) is not strictly below `root`.
std::optional<std::string_view> BelowRoot(const std::string& root, std::string_view p) {
  // With a relative root "." a cleaned path is below it unless it is "." itself, empty, absolute
  // or climbs out through "..".
  if (root == ".") {
    if (p == "." || p.empty() || p[0] == '/' || p == ".." || p.substr(0, 3) == "../") {
      return std::nullopt;
    }
    return p;
  }
  if (root == "/") {
    if (p.size() < 2 || p[0] != '/') return std::nullopt;
    return p.substr(1);
  }
  // Otherwise `p` must start with the root, then "/" and at least one more character: with root
  // "/data", "/data/a" gives "a", while "/data", "/data/" and "/database" are refused.
  if (p.size() <= root.size() + 1 || p.substr(0, root.size()) != root || p[root.size()] != '/') {
    return std::nullopt;
  }
  return p.substr(root.size() + 1);
}

// The temporary folder and everything in it belong to no collection.
bool IsTmp(std::string_view rel) {
  // ".tmp" and ".tmp/x" match; ".tmpx" does not, so a collection may start with those letters.
  return rel == kTmpFolder ||
         (rel.size() > kTmpFolder.size() && rel.substr(0, kTmpFolder.size()) == kTmpFolder &&
          rel[kTmpFolder.size()] == '/');
}

std::string Join(const std::string& root, std::string_view rel) {
  return util::CleanPath(root + "/" + std::string(rel));
}

Error InvalidCollection(std::string_view p) {
  return Error::InvalidArgument("invalid collection path \"" + std::string(p) + "\"");
}

Error InvalidKey(std::string_view id) {
  return Error::InvalidArgument("invalid document key \"" + std::string(id) + "\"");
}

// Every file formed by DocumentPath holds a "/", so this is its folder part; a string without one
// is returned whole.
std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

}  // namespace

PlenvarT::PlenvarT(std::string root, std::string name, OptionsT o)
    : path_(std::move(root)),
      name_(std::move(name)),
      options_(std::move(o)),
      tmp_dir_(Join(path_, kTmpFolder)) {}

Result<std::shared_ptr<PlenvarT>> PlenvarT::Open(std::string_view file, OptionsT o) {
  size_t slash = file.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  // Examples: "db/main" gives root "db" and name "main"; "main" gives root "."; "/main" gives root
  // "/"; "db/" has an empty last piece and is refused.
  if (file.empty() || name.empty()) return Fail(cust_error::IncorrectBaseName);
  std::string root;
  if (slash == std::string_view::npos) {
    root = ".";
  } else if (slash == 0) {
    root = "/";
  } else {
    root = util::CleanPath(file.substr(0, slash));
  }
  return std::shared_ptr<PlenvarT>(new PlenvarT(std::move(root), std::string(name), std::move(o)));
}

Result<std::string> PlenvarT::FolderPath(std::string_view collection) const {
  if (!ValidSegments(collection)) return Fail(InvalidCollection(collection));
  // An empty collection joins to the root itself, which BelowRoot refuses; this is how an empty
  // path is rejected.
  std::string folder = Join(path_, collection);
  auto rel = BelowRoot(path_, folder);
  if (!rel || IsTmp(*rel)) return Fail(InvalidCollection(collection));
  return folder;
}

Result<std::string> PlenvarT::CheckFolder(std::string_view folder) const {
  // A folder is accepted only in the exact form FolderPath gives, already clean and strictly below
  // the root; its relative part then goes through FolderPath again, which also refuses .tmp.
  if (!ValidSegments(folder) || util::CleanPath(folder) != folder) {
    return Fail(InvalidCollection(folder));
  }
  auto rel = BelowRoot(path_, folder);
  if (!rel) return Fail(InvalidCollection(folder));
  return FolderPath(*rel);
}

Result<std::string> PlenvarT::DocumentPath(std::string_view folder, std::string_view id) const {
  auto f = CheckFolder(folder);
  if (!f) return Fail(f.error());
  if (!ValidKey(id)) return Fail(InvalidKey(id));
  return *f + "/" + std::string(id);
}

Result<DocPtr> PlenvarT::GetDocument(std::string_view id, std::string_view path,
                                     const OptionsInstT& opt) {
  auto file = DocumentPath(path, id);
  if (!file) return Fail(file.error());
  std::shared_lock<std::shared_mutex> l(mtx_);
  std::shared_ptr<const std::string> raw;
  // A hit with a decoded map returns it without touching disk; a hit with only bytes, as a write
  // leaves it, skips the read but is decoded below.
  if (auto hit = CacheDocument.Get(*file)) {
    if (hit->doc) return hit->doc;
    raw = hit->raw;
  }
  if (!raw) {
    auto bytes = util::ReadFile(*file);
    if (!bytes) return Fail(bytes.error());
    raw = std::make_shared<const std::string>(std::move(*bytes));
  }
  // A document whose bytes cannot be read says which file it is.
  if (raw->empty()) return Fail(Error::Corruption("empty document").WithContext(*file));
  std::string opened;
  std::string_view plain = *raw;
  if (opt.Encryption) {
    auto p = crypt::DecryptAES(opt.SecureKey, *raw);
    if (!p) return Fail(p.error().WithContext(*file));
    opened = std::move(*p);
    plain = opened;
  }
  const encoders::EncoderT* enc = opt.Encoder ? opt.Encoder : &encoders::Json();
  auto doc = enc->Unmarshal(plain);
  if (!doc) return Fail(doc.error().WithContext(*file));
  auto shared = std::make_shared<const Doc>(std::move(*doc));
  CacheDocument.Put(*file, CacheDocItemT{raw, shared});
  return DocPtr(shared);
}

Status PlenvarT::PutDocument(std::string_view id, std::string_view path,
                             const encoders::Document& doc, const OptionsInstT& opt) {
  auto file = DocumentPath(path, id);
  if (!file) return Fail(file.error());
  std::unique_lock<std::shared_mutex> l(mtx_);
  return PutDocumentLocked(*file, FolderOf(*file), std::string(id), doc, opt);
}

Result<std::string> PlenvarT::Encode(const encoders::Document& doc, const OptionsInstT& opt) {
  const encoders::EncoderT* enc = opt.Encoder ? opt.Encoder : &encoders::Json();
  // Sealing wraps the encoded bytes, so GetDocument reverses the order: decrypt first, then
  // Unmarshal.
  auto bytes = opt.Ident ? enc->MarshalIndent(doc, "", "  ") : enc->Marshal(doc);
  if (!bytes) return Fail(bytes.error());
  if (opt.Encryption) return crypt::EncryptAES(opt.SecureKey, *bytes);
  return bytes;
}

Status PlenvarT::PutDocumentLocked(const std::string& file, const std::string& folder,
                                   const std::string& id, const encoders::Document& doc,
                                   const OptionsInstT& opt) {
  auto bytes = Encode(doc, opt);
  if (!bytes) return Fail(bytes.error());
  return WriteLocked(file, folder, id, std::move(*bytes));
}

Status PlenvarT::WriteLocked(const std::string& file, const std::string& folder,
                             const std::string& id, std::string bytes) {
  // On failure the caches are left as they were, so they never describe a write that did not
  // happen.
  if (auto s = util::ReplaceFileDurably(tmp_dir_, file, bytes, util::DefaultConfig::FileMode); !s) {
    return s;
  }
  // The cache keeps the new bytes without a decoded map, so the next GetDocument decodes exactly
  // what was written without reading the file.
  AddToList(folder, id);
  CacheDocument.Put(file,
                    CacheDocItemT{std::make_shared<const std::string>(std::move(bytes)), nullptr});
  return {};
}

void PlenvarT::AddToList(const std::string& folder, const std::string& id) {
  // Only a cached list is patched; without one, the next listing reads the folder from disk and
  // sees the new file anyway.
  auto list = CacheFileList.Get(folder);
  if (!list) return;
  // Cached lists are immutable and shared with readers, so a copy is changed and put in place; a
  // reader holding the old pointer keeps its old view.
  std::vector<std::string> names = **list;
  for (const auto& n : names) {
    if (n == id) {
      CacheFileList.Put(folder, *list);
      return;
    }
  }
  names.push_back(id);
  CacheFileList.Put(folder, std::make_shared<const std::vector<std::string>>(std::move(names)));
}

void PlenvarT::DropFromList(const std::string& folder, const std::string& id) {
  auto list = CacheFileList.Get(folder);
  if (!list) return;
  std::vector<std::string> names;
  names.reserve((*list)->size());
  for (const auto& n : **list) {
    if (n != id) names.push_back(n);
  }
  CacheFileList.Put(folder, std::make_shared<const std::vector<std::string>>(std::move(names)));
}

Status PlenvarT::RM(std::string_view path) {
  if (!ValidSegments(path)) return Fail(InvalidCollection(path));
  // cdPath_ is empty, so "a/b" and "/a/b" both become "/a/b" and resolve from the root.
  std::string rel =
      path.substr(0, 1) == "/" ? std::string(path) : cdPath_ + "/" + std::string(path);
  std::string full = Join(path_, rel);
  auto below_root = BelowRoot(path_, full);
  // The root itself and anything in .tmp cannot be removed.
  if (!below_root || IsTmp(*below_root)) return Fail(InvalidCollection(path));
  std::unique_lock<std::shared_mutex> l(mtx_);
  auto exists = util::IsExistsFile(full);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    if (auto s = util::RemoveAll(full); !s) return s;
  }
  // The trailing "/" keeps "a/bc" when "a/b" is removed; only the entry itself and keys below it
  // match.
  const std::string below = full + "/";
  auto at_or_below = [&](const std::string& k) {
    return k == full || k.compare(0, below.size(), below) == 0;
  };
  CacheFileList.RemoveIf(at_or_below);
  CacheDocument.RemoveIf(at_or_below);
  // A removed document leaves the cached list of its folder too.
  DropFromList(FolderOf(full), full.substr(full.rfind('/') + 1));
  return {};
}

Result<FileListPtr> PlenvarT::ListFolder(const std::string& folder, bool use_cache,
                                         bool fill_cache) {
  std::shared_lock<std::shared_mutex> l(mtx_);
  if (use_cache) {
    if (auto hit = CacheFileList.Get(folder)) return *hit;
  }
  auto names = util::ListFiles(folder);
  if (!names) return Fail(names.error());
  auto list = std::make_shared<const std::vector<std::string>>(std::move(*names));
  // Remove passes fill_cache false when it was given its own keys, so only its full folder
  // listings fill the cache.
  if (fill_cache) CacheFileList.Put(folder, list);
  return FileListPtr(list);
}

Status PlenvarT::InsertDocument(const std::string& folder, const std::string& id,
                                const encoders::Document& doc, const OptionsInstT& opt) {
  auto file = DocumentPath(folder, id);
  if (!file) return Fail(file.error());
  std::unique_lock<std::shared_mutex> l(mtx_);
  // A missing folder is made before the key check, so the first insert into a new collection
  // succeeds.
  auto dir_exists = util::IsExistsFile(folder);
  if (!dir_exists) return Fail(dir_exists.error());
  if (!*dir_exists) {
    if (auto s = util::MkdirAll(folder, util::DefaultConfig::DirMode); !s) return s;
  }
  auto exists = util::IsExistsFile(*file);
  if (!exists) return Fail(exists.error());
  if (*exists) return Fail(Error::Plain("document key:" + id + " exist"));
  return PutDocumentLocked(*file, folder, id, doc, opt);
}

Status PlenvarT::RenameAndPut(const std::string& folder, const std::string& old_id,
                              const std::string& new_id, const encoders::Document& doc,
                              const OptionsInstT& opt) {
  auto old_file = DocumentPath(folder, old_id);
  if (!old_file) return Fail(old_file.error());
  auto new_file = DocumentPath(folder, new_id);
  if (!new_file) return Fail(new_file.error());
  std::unique_lock<std::shared_mutex> l(mtx_);
  auto exists = util::IsExistsFile(*new_file);
  if (!exists) return Fail(exists.error());
  // When new_id equals old_id the old file itself exists, so a rename to the same key is refused
  // too.
  if (*exists) return Fail(Error::Plain("pk " + new_id + " value already exist"));
  // The document appears under its new key whole before the old key goes, so a failed write
  // leaves everything as it was.
  auto bytes = Encode(doc, opt);
  if (!bytes) return Fail(bytes.error());
  if (auto s = WriteLocked(*new_file, folder, new_id, std::move(*bytes)); !s) return s;
  if (::unlink(old_file->c_str()) != 0) return Fail(util::SysError("remove", *old_file, errno));
  CacheDocument.Remove(*old_file);
  DropFromList(folder, old_id);
  return util::SyncDir(folder);
}

std::vector<std::string> PlenvarT::RemoveLeftTemporaryFiles() {
  std::unique_lock<std::shared_mutex> l(mtx_);
  std::vector<std::string> removed;
  std::error_code ec;
  // Errors go to ec: a missing .tmp folder or a failed step ends the loop and returns what was
  // removed so far, with no error.
  for (std::filesystem::directory_iterator it(tmp_dir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    // is_regular_file follows links, so the is_symlink test keeps links in place; an entry whose
    // kind cannot be read is skipped.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
  }
  return removed;
}

Status PlenvarT::RemoveDocumentFile(const std::string& folder, const std::string& id) {
  auto file = DocumentPath(folder, id);
  if (!file) return Fail(file.error());
  std::unique_lock<std::shared_mutex> l(mtx_);
  // A missing file is an error here, unlike in RM; the caches change only after the file is gone.
  if (::unlink(file->c_str()) != 0) return Fail(util::SysError("remove", *file, errno));
  CacheDocument.Remove(*file);
  DropFromList(folder, id);
  return {};
}

// shared_from_this works because Open, the only way to build a store, returns a shared_ptr; each
// builder keeps the store alive.
SelectT PlenvarT::NewSelect() { return SelectT(shared_from_this()); }
InsertT PlenvarT::NewInsert() { return InsertT(shared_from_this()); }
UpdateT PlenvarT::NewUpdate() { return UpdateT(shared_from_this()); }
RemoveT PlenvarT::NewRemove() { return RemoveT(shared_from_this()); }

}  // namespace korvald::zelt
