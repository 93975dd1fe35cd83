// PlenvarT: one document store. Collections are folders below the root, documents are files.
//
// On-disk layout (owned here):
//   <root>/<collection path>/<key>   one document: exactly the encoded bytes of one record (JSON
//                                    or MessagePack), sealed (crypt/aes_gcm.h) when the
//                                    collection is sealed; no extension, mode 0644
//   <root>/.tmp/                     temporary files of writes in progress; each is renamed over
//                                    its document once synced, so a crash or a full disk leaves
//                                    the old document or the new one, never a part of one. No
//                                    collection may be named ".tmp", and a listing skips folders.
// Folders are made by insert (mode 0755, with every missing parent) and removed only by RM.
// Sub-folders of a collection folder are not documents; deeper collections live there.
// A document key is one plain file name: not empty, not "." or "..", without "/" or NUL. A
// collection path has no "." or ".." segment and is not empty. Paths that break this are refused
// before any file is touched.
//
// Paths: the root is cleaned once at Open; every folder key, document key and RM path is formed
// by FolderPath/DocumentPath (cleaned, below the root), so the cache keys of one folder or
// document are always the same text and RM finds every entry below what it removes.
//
// Caches: CacheFileList (folder path -> immutable key list) and CacheDocument (document path ->
// stored bytes and, once decoded, the immutable key map), 1000 entries each. Documents are handed
// out as shared immutable values: a caller that wants to change one copies it first.
//
// Thread-safety: any number of threads may use one store. Locks, in order: the store's
// read-write lock (GetDocument and listings shared; every write, rename and removal exclusive),
// then the mutex of one cache, held for a single Get, Put or Remove.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Plenvar/zelt/cache.h"
#include "Plenvar/zelt/encoders/document.h"
#include "Plenvar/zelt/options.h"
#include "Plenvar/zelt/status.h"

namespace korvald::zelt {

using structs::Doc;
using DocPtr = std::shared_ptr<const Doc>;
using FileListPtr = std::shared_ptr<const std::vector<std::string>>;

// The value of CacheDocument: the bytes as stored, and the decoded map once known.
struct CacheDocItemT {
  std::shared_ptr<const std::string> raw;
  DocPtr doc;
};

class SelectT;
class InsertT;
class UpdateT;
class RemoveT;

class PlenvarT : public std::enable_shared_from_this<PlenvarT> {
 public:
  static constexpr int64_t kCacheSize = 1000;

  // A store whose root is the folder of `file` (the part before its last "/", cleaned; "." when
  // there is none) and whose name is the last piece. An empty `file` or an empty last piece
  // gives IncorrectBaseName. Nothing is created or read on disk.
  static Result<std::shared_ptr<PlenvarT>> Open(std::string_view file, OptionsT o);

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  const OptionsT& options() const { return options_; }

  // The folder of a collection: root, "/", path, cleaned.
  Result<std::string> FolderPath(std::string_view collection) const;
  // The file of document `id` in `folder` (a path given by FolderPath).
  Result<std::string> DocumentPath(std::string_view folder, std::string_view id) const;

  // The decoded document `id` of folder `path` (a path given by FolderPath). Fails with the
  // system's error (not found for a missing file), or, with the document's file as the error's
  // context ("<file>: <text>"), "empty document" for a zero-length file, the cipher's error or
  // the decoder's error (kCorruption, but for a key of the wrong size); a failed read leaves both
  // caches unchanged.
  Result<DocPtr> GetDocument(std::string_view id, std::string_view path, const OptionsInstT& opt);

  // Writes `doc` as document `id` of folder `path` (which must exist), durably.
  Status PutDocument(std::string_view id, std::string_view path, const encoders::Document& doc,
                     const OptionsInstT& opt);

  // Removes a document file or a folder tree, given relative to the root (a leading "/" also
  // means the root); a missing one is no error. Drops every cache entry at or below it.
  Status RM(std::string_view path);

  // Removes the temporary files that writes cut off by the end of a process left in <root>/.tmp
  // (regular files only); their paths. Only while no other process or handle writes to this
  // root: the server calls it once at start-up, holding its main folder's instance lock.
  std::vector<std::string> RemoveLeftTemporaryFiles();

  SelectT NewSelect();
  InsertT NewInsert();
  UpdateT NewUpdate();
  RemoveT NewRemove();

  // Synchronised internally.
  CacheT<FileListPtr> CacheFileList{kCacheSize};
  CacheT<CacheDocItemT> CacheDocument{kCacheSize};

 private:
  friend class SelectT;
  friend class InsertT;
  friend class UpdateT;
  friend class RemoveT;

  PlenvarT(std::string root, std::string name, OptionsT o);

  // Checks that `folder` is a folder path this store forms; returns it.
  Result<std::string> CheckFolder(std::string_view folder) const;

  // The names of the folder's documents: from CacheFileList when `use_cache` and cached, else
  // from disk (put into the cache when `fill_cache`). Taken under the shared lock, so a listing
  // never overtakes a concurrent write.
  Result<FileListPtr> ListFolder(const std::string& folder, bool use_cache, bool fill_cache);

  // Insert: makes the folder, refuses an existing key, writes; one hold of the write lock.
  Status InsertDocument(const std::string& folder, const std::string& id,
                        const encoders::Document& doc, const OptionsInstT& opt);
  // Update with a new key: refuses an existing new key, writes the document under the new key
  // and removes the old one; one hold of the write lock.
  Status RenameAndPut(const std::string& folder, const std::string& old_id,
                      const std::string& new_id, const encoders::Document& doc,
                      const OptionsInstT& opt);
  // Remove of a whole document: deletes the file and its cache entries.
  Status RemoveDocumentFile(const std::string& folder, const std::string& id);

  // The bytes of `doc` as the collection stores them (encoded, sealed when sealed).
  static Result<std::string> Encode(const encoders::Document& doc, const OptionsInstT& opt);
  // REQUIRES: the write lock is held (both).
  Status WriteLocked(const std::string& file, const std::string& folder, const std::string& id,
                     std::string bytes);
  Status PutDocumentLocked(const std::string& file, const std::string& folder,
                           const std::string& id, const encoders::Document& doc,
                           const OptionsInstT& opt);
  void AddToList(const std::string& folder, const std::string& id);
  void DropFromList(const std::string& folder, const std::string& id);

  // Immutable after construction.
  const std::string path_;
  const std::string name_;
  const std::string cdPath_;  // always empty; RM resolves relative paths below it
  const OptionsT options_;
  const std::string tmp_dir_;

  std::shared_mutex mtx_;  // see Thread-safety above
};

}  // namespace korvald::zelt
