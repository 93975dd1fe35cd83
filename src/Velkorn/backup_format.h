// The backup file: what a backup run writes and a restore run reads (docs/format/backup.md has
// an example and the reasons).
//
// Every integer is big-endian. A text is a 4-byte unsigned length followed by that many bytes,
// without terminator.
//   off  size   field
//   0    8      version, unsigned: kBackupVersion (1); a reader refuses any other
//   8    ...    one series section per series of the run's list, in list order, to the end
// Series section:
//   4+n  Name (text)
//   4+n  Comment (text)
//   1    Class (0 simple, 1 blob)
//   8    Type (series type code)
//   8    Id
//   1    Looping.Type
//   4+n  Looping.Lt (duration text, may be empty)
//   8    time of the first row read for the series (0: none)
//   8    time of the last row written (0: none)
//   8    L, the length in bytes of the row area that follows
//   L    rows, back to back:
//          STRING, WSTRING, BANY: 8 time, 4+n value (text), 4 quality  (16 + n bytes)
//          every other type:      8 time, 8 value bytes as stored, 4 quality  (20 bytes)
// The three 8-byte fields before the row area are written as zeros first and filled in once the
// series' rows are written; a run writes under a temporary name and renames the file to its own
// only when every byte is written (backup.cc), so a file under a backup's name is whole. A
// section's row form follows its Type; a reader refuses a Type outside 0..28 or one whose class
// is not the section's Class, and a row that runs past L.
//
// Reading (ReadBackupBytes, ReadBackupText, ReadBackupByte, ReadBackupInt64): a file ends only
// where a section's name would begin (the reader checks BufReaderT::Unread() there); a read that
// meets the end of the file before it has all its bytes was cut short and gives
// kBadBackupFormat, as does a text length of 2^31 or more or one longer than the bytes left,
// found before anything is allocated for it. Other read errors are passed on as they are.
//
// Thread-safety: pure functions; a reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Velkorn/Util/buff_reader/buf_reader.h"
#include "Velkorn/rec.h"
#include "Velkorn/series.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

inline constexpr uint64_t kBackupVersion = 1;
inline constexpr size_t kBackupVersionSize = 8;
// The first-row time, the last-row time and the row-area length, written after a section's
// header and filled in later.
inline constexpr size_t kBackupTrailerSize = 24;
// Time and quality around the value of every row.
inline constexpr int64_t kBackupRowFrame = 8 + 4;
inline constexpr int64_t kBackupSimpleRowSize = kBackupRowFrame + 8;
inline constexpr int64_t kBackupTextRowHead = kBackupRowFrame + 4;
// Texts of a backup file are at most this long (the length field's top bit is never set).
inline constexpr uint32_t kBackupMaxText = 0x7fffffff;

inline constexpr const char* kBadBackupFormat = "invalid backup file format";

// Whether rows of the type are written as texts (STRING, WSTRING, BANY).
bool BackupTextRow(int64_t type);

// Appends a section's header, Name to Looping.Lt.
void AppendSeriesHeader(const SeriesT& s, std::string& out);
// Appends one row in the row form of `type`: the value is the stored 8 bytes (Raw8) for simple
// types and the record bytes (Bytes) for text types; any other value kind is a programming
// error of the reader that produced it and is written as zeros / an empty text.
void AppendBackupRow(int64_t type, const RecT& row, std::string& out);
// The 24 bytes filled in after the rows.
void EncodeSeriesTrailer(int64_t firstTime, int64_t lastTime, int64_t areaLength,
                         uint8_t (&out)[kBackupTrailerSize]);

cust_error::Status ReadBackupBytes(buff_reader::BufReaderT& r, std::span<uint8_t> dst);
cust_error::Result<std::vector<uint8_t>> ReadBackupText(buff_reader::BufReaderT& r);
cust_error::Result<uint8_t> ReadBackupByte(buff_reader::BufReaderT& r);
cust_error::Result<int64_t> ReadBackupInt64(buff_reader::BufReaderT& r);

}  // namespace korvald::velkorn
