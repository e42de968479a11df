// The grade table file: 16 records of 32 bytes, one per grade, ten signed
// 16-bit fields each (kind x 10 + order, then nine thresholds), bytes 20..31 unused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "board/files.h"
#include "board/grade.h"

namespace tier {

constexpr size_t grade_record_size = 32;
extern const char* const grade_table_path;  // "OTHERS\TIERRUN.DAT"

// The nine thresholds of a grade, in the order of the record (bytes 2..19),
// named as docs/FORMATS.md names the fields of TIERRUN.DAT.
namespace threshold {
enum : size_t { daysum, dayrest, accsum, accave, postsum, postave, ultime, udlrate, prof, count };
}

struct GradeRecord {
  int16_t level_d = 0;                                 // kind x 10 + order
  std::array<int16_t, threshold::count> thresholds{};  // indexed by threshold::
  bool operator==(const GradeRecord&) const = default;
};

using GradeTable = std::array<GradeRecord, grade_count>;

// Kind = v / 10 truncated toward zero; order = the remainder with the sign of v.
inline int kind_of(int level_d) { return level_d / 10; }
inline int order_of(int level_d) { return level_d - 10 * (level_d / 10); }

// Decodes the ten fields of a 32-byte record.
GradeRecord decode_grade(const uint8_t* buf);
// Fills a 32-byte record: the ten fields, bytes 20..31 zero.
void encode_grade(const GradeRecord& g, uint8_t* buf);

// Opens the grade table (created empty when missing, unless read_only), reads
// records 1..16 and closes it; a record wholly past the end raises 55 at
// read_location.
GradeTable load_grade_table(unsigned open_location, unsigned read_location,
                            RecordFile::Access access = RecordFile::Access::update);

// Reads records 1..16 of the grade table open as file; 55 at read_location as above.
GradeTable read_grade_table(RecordFile& file, unsigned read_location);

// Writes records 1..16 in place, leaving any bytes after 512 as they are.
void save_grade_table(const GradeTable& table, unsigned open_location, unsigned write_location,
                      unsigned close_location);
// The same into the grade table open as file, which stays open.
void write_grade_table(const GradeTable& table, RecordFile& file, unsigned write_location);

}  // namespace tier
