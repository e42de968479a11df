/*
 * Carries the grade table between its file form and memory. The codec turns one 32-byte buffer
 * into a GradeRecord and back, and the read and write loops pass sixteen such buffers through an
 * open RecordFile. Load and save wrap those loops in an open and close of their own.
 */
#include "board/gradetable.h"

#include <cstring>

#include "board/coding.h"
#include "board/files.h"
#include "board/paths.h"

namespace tier {

const char* const grade_table_path = "OTHERS\\TIERRUN.DAT";

GradeRecord decode_grade(const uint8_t* buf) {
  GradeRecord g;
  g.level_d = get_i16(buf);
  // Threshold t starts at byte 2 + 2t: daysum (0) at 2, prof (8) at 18, so byte 19 is the last one
  // used.
  for (size_t t = 0; t < threshold::count; ++t) g.thresholds[t] = get_i16(buf + 2 + 2 * t);
  return g;
}

void encode_grade(const GradeRecord& g, uint8_t* buf) {
  // The fields cover only bytes 0..19; without this the caller's leftover bytes would reach the
  // file.
  std::memset(buf, 0, grade_record_size);
  put_i16(buf, g.level_d);
  for (size_t t = 0; t < threshold::count; ++t) put_i16(buf + 2 + 2 * t, g.thresholds[t]);
}

GradeTable read_grade_table(RecordFile& file, unsigned read_location) {
  GradeTable table;
  uint8_t buf[grade_record_size];
  for (uint32_t i = 0; i < grade_count; ++i) {
    file.read(i + 1, buf, read_location);
    table[i] = decode_grade(buf);
  }
  return table;
}

GradeTable load_grade_table(unsigned open_location, unsigned read_location, RecordFile::Access access) {
  RecordFile file(map_path(grade_table_path), grade_record_size, open_location, access);
  const GradeTable table = read_grade_table(file, read_location);
  file.close(read_location);
  return table;
}

void write_grade_table(const GradeTable& table, RecordFile& file, unsigned write_location) {
  uint8_t buf[grade_record_size];
  for (uint32_t i = 0; i < grade_count; ++i) {
    encode_grade(table[i], buf);
    file.write(i + 1, buf, write_location);
  }
}

void save_grade_table(const GradeTable& table, unsigned open_location, unsigned write_location,
                      unsigned close_location) {
  RecordFile file(map_path(grade_table_path), grade_record_size, open_location);
  write_grade_table(table, file, write_location);
  file.close(close_location);
}

}  // namespace tier
