#include "board/namelist.h"

#include "board/errors.h"
#include "board/files.h"
#include "board/paths.h"

namespace tier {

const char* const name_list_path = "OTHERS\\FLAGS.TXT";

namespace {

constexpr size_t max_item = 255;

class ItemReader {
 public:
  // The whole text at once.
  explicit ItemReader(std::string_view data) : buf_(data), eof_(true) {}
  // A file read only as far as the items need.
  explicit ItemReader(TextFileReader& file) : file_(&file) {}

  bool at_end() { return !have(pos_); }

  // Reads one item by the reading rules; false when the end came before its first byte.
  bool next(std::string& item) {
    item.clear();
    while (have(pos_) && buf_[pos_] == ' ') ++pos_;
    if (at_end()) return false;
    if (buf_[pos_] == '"') {
      ++pos_;
      while (have(pos_) && buf_[pos_] != '"') {
        if (item.size() == max_item) return true;  // cut; the rest begins the next item
        item.push_back(buf_[pos_++]);
      }
      if (have(pos_)) {
        ++pos_;  // the closing quote
        if (have(pos_) && buf_[pos_] == ',') {
          ++pos_;
        } else if (have(pos_ + 1) && buf_[pos_] == '\r' && buf_[pos_ + 1] == '\n') {
          pos_ += 2;
        }
      }
      return true;
    }
    while (have(pos_)) {
      const char c = buf_[pos_];
      if (c == ',') {
        ++pos_;
        return true;
      }
      if (c == '\r') {
        ++pos_;
        if (have(pos_) && buf_[pos_] == '\n') ++pos_;
        return true;
      }
      if (item.size() == max_item) return true;
      item.push_back(c);
      ++pos_;
    }
    return true;
  }

 private:
  // True when byte i of the text lies before its end. A 0x1A that is the last
  // byte of the file marks the end, so the byte after i must be known too.
  bool have(size_t i) {
    while (!eof_ && i + 1 >= buf_.size()) {
      if (!file_->read_more(buf_)) eof_ = true;
    }
    size_t end = buf_.size();
    if (eof_ && end > 0 && buf_[end - 1] == '\x1a') --end;
    return i < end;
  }

  TextFileReader* file_ = nullptr;
  std::string buf_;
  bool eof_ = false;
  size_t pos_ = 0;
};

NameList parse_items(ItemReader& reader, unsigned read_location) {
  NameList list;
  while (!reader.at_end() && list.count < list.lines.size()) {
    if (!reader.next(list.lines[list.count])) raise_error(err_no_data, read_location);
    ++list.count;
  }
  return list;
}

}  // namespace

NameList parse_name_list(std::string_view data, unsigned read_location) {
  ItemReader reader(data);
  return parse_items(reader, read_location);
}

NameList load_name_list(unsigned open_location, unsigned read_location) {
  const std::string path = map_path(name_list_path);
  // Read only as far as the 16th item: what follows it is ignored anyway, and
  // a list far longer than its 16 lines must not be held in memory whole.
  TextFileReader file(path, open_location, read_location);
  ItemReader reader(file);
  NameList list = parse_items(reader, read_location);
  list.path = path;
  return list;
}

std::string name_after_marker(std::string_view item) {
  const auto p = item.find('>');
  if (p == std::string_view::npos) return {};
  return std::string(item.substr(p + 1));
}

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
