/*
 * Splits the name list's bytes into items and fills a fixed number of lines with them. ItemReader
 * moves one position through the data, and each call of next starts where the last one stopped.
 * reads_back_as_itself mirrors its unquoted rules, so a change to one needs the same change in the
 * other.
 */
#include "common/namelist.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"

namespace tier {

const char* const name_list_path = "OTHERS\\FLAGS.TXT";

namespace {

constexpr size_t max_item = 255;

class ItemReader {
 public:
  explicit ItemReader(std::string_view data) : data_(data) {
    // A 0x1A that is the last byte of the file marks its end.
    end_ = data.size();
    if (end_ > 0 && data[end_ - 1] == '\x1a') --end_;
  }

  bool at_end() const { return pos_ >= end_; }

  // Reads one item by the reading rules; false when the end came before its first byte.
  bool next(std::string& item) {
    item.clear();
    while (pos_ < end_ && data_[pos_] == ' ') ++pos_;
    if (at_end()) return false;
    if (data_[pos_] == '"') {
      ++pos_;
      while (pos_ < end_ && data_[pos_] != '"') {
        // The rest is read without its opening quote: 256 quoted letters give 255, then an item of
        // the last letter and the closing quote.
        if (item.size() == max_item) return true;  // cut; the rest begins the next item
        item.push_back(data_[pos_++]);
      }
      if (pos_ < end_) {
        ++pos_;  // the closing quote
        if (pos_ < end_ && data_[pos_] == ',') {
          ++pos_;
        } else if (pos_ + 1 < end_ && data_[pos_] == '\r' && data_[pos_ + 1] == '\n') {
          pos_ += 2;
        }
      }
      return true;
    }
    while (pos_ < end_) {
      const char c = data_[pos_];
      if (c == ',') {
        ++pos_;
        return true;
      }
      if (c == '\r') {
        ++pos_;
        if (pos_ < end_ && data_[pos_] == '\n') ++pos_;
        return true;
      }
      // Tested after the separators, so an item of exactly 255 bytes still consumes its comma and
      // no empty item follows.
      if (item.size() == max_item) return true;
      item.push_back(c);
      ++pos_;
    }
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t end_;
};

}  // namespace

NameList parse_name_list(std::string_view data, unsigned read_location) {
  NameList list;
  ItemReader reader(data);
  while (!reader.at_end() && list.count < list.lines.size()) {
    // Fails when only blanks are left: "A," gives one item, but "A, " raises the error.
    if (!reader.next(list.lines[list.count])) raise_error(err_no_data, read_location);
    ++list.count;
  }
  return list;
}

NameList load_name_list(unsigned open_location, unsigned read_location) {
  const std::string path = map_path(name_list_path);
  NameList list = parse_name_list(read_text_file(path, open_location, read_location), read_location);
  list.path = path;
  return list;
}

// Cuts at the first marker, so "1>A>B" gives "A>B"; without a marker the name is empty.
std::string name_after_marker(std::string_view item) {
  const auto p = item.find('>');
  if (p == std::string_view::npos) return {};
  return std::string(item.substr(p + 1));
}

// A leading blank would be skipped, a leading quote would start a quoted item, and a comma or CR
// would end the item early.
bool reads_back_as_itself(std::string_view text) {
  if (text.size() > max_item) return false;
  if (!text.empty() && (text[0] == ' ' || text[0] == '"')) return false;
  return text.find_first_of(",\r") == std::string_view::npos;
}

void save_name_list(const NameLines& lines, const std::string& path, unsigned create_location,
                    unsigned write_location, unsigned close_location) {
  replace_text_file(path, lines.data(), lines.size(), {create_location, write_location, close_location});
}

}  // namespace tier
