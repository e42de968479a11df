// The grade name list: a CP932 text file of up to 16 items, one per grade,
// read item by item (blanks skipped before an item, double quotes, commas and
// CR LF as separators) and written as 16 lines with CR LF and a final 0x1A.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "board/grade.h"

namespace tier {

extern const char* const name_list_path;  // "OTHERS\FLAGS.TXT"

using NameLines = std::array<std::string, grades>;

struct NameList {
  NameLines lines;   // item g belongs to grade g; grades without an item are empty
  size_t count = 0;  // how many items the file held (at most 16)
  std::string path;  // the file it was read from, under its own name on disk
};

// Splits file contents into at most 16 items; error 55 at read_location when
// the end of the file comes before the first byte of an item.
NameList parse_name_list(std::string_view data, unsigned read_location);

// Opens the list (53 at open_location when missing), reads and parses it.
NameList load_name_list(unsigned open_location, unsigned read_location);

// The name after the first ">" of an item, or empty when there is none or nothing follows it.
std::string name_after_marker(std::string_view item);

// Whether a text reads back as exactly itself when written as one line.
bool reads_back_as_itself(std::string_view text);

// Writes the 16 lines over path through a temporary file and a rename.
void save_name_list(const NameLines& lines, const std::string& path, unsigned create_location,
                    unsigned write_location, unsigned close_location);

}  // namespace tier
