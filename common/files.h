// File access of the tools: fixed-record files read and written one record per
// system call, whole text files, the error log, and the replacement of a text
// file through a temporary file. Every failure raises a runtime error carrying
// the caller's location number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tier {

// A file of fixed-length records; record n (from 1) lies at (n - 1) * length.
class RecordFile {
 public:
  // update: read and write, a missing file is created empty; read_only: a
  // missing file is error 53 and nothing is ever created or written.
  enum class Access { update, read_only };

  // Opens the file at path; never truncates.
  RecordFile(const std::string& path, size_t record_length, unsigned location, Access access = Access::update);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Clears buf (record_length bytes) and reads record n into it with one pread.
  // A short last record leaves the rest zero; a record that starts at or after
  // the end of the file raises error 55.
  void read(uint32_t n, uint8_t* buf, unsigned location);

  // Writes the whole record n from buf with one pwrite; the file grows when needed.
  void write(uint32_t n, const uint8_t* buf, unsigned location);

  void close(unsigned location);

  // For a scan in record order: reads up to bytes at a time and serves the
  // records from memory. Writes go to the file at once, one pwrite per
  // record, and keep the memory copy in step.
  void set_read_ahead(size_t bytes);

 private:
  void fill_window(off_t offset, unsigned location);

  int fd_ = -1;
  size_t length_;
  size_t read_ahead_ = 0;
  std::vector<uint8_t> window_;  // file bytes from window_start_ on
  off_t window_start_ = 0;
  bool window_at_eof_ = false;  // the window reaches the end of the file
};

// Reads a text file piece by piece, for a reader that may stop before the end:
// whatever follows the part it needs (a huge file, a device that never ends)
// is never read or held. Error 53 when the file is missing (at open_location),
// other failures at the location that failed; closed by the destructor.
class TextFileReader {
 public:
  TextFileReader(const std::string& path, unsigned open_location, unsigned read_location);
  ~TextFileReader();
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  // Appends the next piece of the file to buf; false at the end of the file.
  bool read_more(std::string& buf);

 private:
  int fd_;
  unsigned read_location_;
};

// The pieces of a text file written line by line: each piece goes out with its own write.
struct TextFileLocations {
  unsigned create;
  unsigned write;
  unsigned close;
};

// Replaces the text file at path by the given lines, each followed by CR LF, and a
// final 0x1A: the bytes go to a temporary file in the same directory, which is then
// renamed over path. A failure leaves the old file as it was and removes the
// temporary file.
void replace_text_file(const std::string& path, const std::string* lines, size_t count,
                       const TextFileLocations& at);

// Creates or empties the file at path and writes text and a final 0x1A to it
// (the error log).
void write_text_file(const std::string& path, std::string_view text, const TextFileLocations& at);

// Closes every file still open (the error handler's first step).
void close_all_files();

}  // namespace tier
