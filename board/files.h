// File access of the tools: fixed-record files read and written one record per
// system call (or, for a scan, read a window at a time and written through a
// mapping), text files read piece by piece, and text files replaced whole
// through a temporary file. Every failure raises a runtime error carrying the
// caller's location number and the file's path.
//
// The board's directories belong to the host's own user, who may plant links
// in them. Every path is therefore walked one component at a time: a symbolic
// link is followed only when it is owned by root or by the effective user (the
// rule the kernel applies in sticky directories), so the sysop's own layout
// keeps working and anyone else's link is refused with error 83. Files that the
// tools create or replace whole are never opened through a link at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tier {

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null for each one
// that is closed, so that no file opened later can become one of them. False
// when that cannot be done (the caller must not go on).
bool ensure_standard_descriptors();

// Opens the board's directories once, for the rest of the tool: the working
// directory as the board directory and, in it, OTHERS (found whatever its
// case, a link followed under the rule above). From then on every relative
// path is walked from the descriptor held for its first component (OTHERS) or
// for the board directory, so that whatever is checked on a directory held
// (the owner of OTHERS) holds for every file opened below it, and no rename
// or swap of a name can change the directory used. An OTHERS that cannot be
// opened (missing, a link refused) stays so: every path below it fails with
// that failure. Before the call, paths start from the working directory.
void hold_board_directories();

// Opens path (relative to the board directory, as map_path gives it, or
// absolute; '/' between components) with the given open flags under the link
// rule above; O_NOFOLLOW and O_CLOEXEC are added. A file created gets mode
// 0666 less the umask. This is how a run opens each board file: a look at the
// board that must see what a run would (--check) opens through it too; with
// O_PATH (a look that reads nothing) the last link is followed under the rule
// as by any other open, never taken itself.
int open_board_file(const std::string& path, int flags, unsigned location);

// Same, for a file the tool writes for the sysop at a path the sysop names
// (tierrun's report), which may be reached through a link the rule allows:
// it must be a plain file with a single name (error 83 otherwise, so that
// nothing planted there, a FIFO or a device, is written or waited on), and a
// file created gets create_mode less the umask.
int open_board_plain_file(const std::string& path, int flags, unsigned create_mode, unsigned location);

// Same, but the last component is never taken through a link, however owned
// (for files the tools create for themselves, such as the lock file).
int open_own_file(const std::string& path, int flags, unsigned location);

// Same, and the file must be a plain file with a single name (error 83
// otherwise), for a file the tool writes for itself.
int open_own_plain_file(const std::string& path, int flags, unsigned location);

// Reads up to size bytes at offset into buf, in as many calls as it takes;
// fewer only at the end of the file. Errors at location, with path.
size_t pread_full(int fd, void* buf, size_t size, off_t offset, unsigned location, const std::string& path);
// Writes size bytes from buf at offset, in as many calls as it takes (error
// 68 when the system takes none). Errors at location, with path.
void pwrite_full(int fd, const void* buf, size_t size, off_t offset, unsigned location,
                 const std::string& path);
// The size of the open file. Errors at location, with path.
off_t file_size(int fd, unsigned location, const std::string& path);
// Waits until the data written to the open file is on the disk (fdatasync),
// so that a power cut after it loses none of it. Errors at location, with path.
void sync_data(int fd, unsigned location, const std::string& path);
// True when the file at path, a plain file of the tool's own, ends with
// bytes; false when it does not or cannot be read (opened at location).
bool file_ends_with(const std::string& path, std::string_view bytes, unsigned location);

// A file of fixed-length records; record n (from 1) lies at (n - 1) * length.
class RecordFile {
 public:
  // update: read and write, a missing file is created empty; existing: read
  // and write, a missing file is error 53; read_only: a missing file is error
  // 53 and nothing is ever created or written.
  enum class Access { update, existing, read_only };

  // Opens the file at path; never truncates.
  RecordFile(const std::string& path, size_t record_length, unsigned location,
             Access access = Access::update);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Clears buf (record_length bytes) and reads record n into it with one pread.
  // A short last record leaves the rest zero. Returns false, buf all zero, when
  // the record starts at or after the end of the file: no record there, the
  // end a scan in record order expects.
  bool read_if_present(uint32_t n, uint8_t* buf, unsigned location);
  // The same into a buffer of the record's length known when compiled, for a
  // scan: a record that lies in the read-ahead window is copied in line, with
  // no call (the usual case, once for every record of the file).
  template <size_t length>
  bool read_in_scan(uint32_t n, uint8_t (&buf)[length], unsigned location) {
    const off_t at = static_cast<off_t>(n - 1) * static_cast<off_t>(length) - window_start_;
    if (length == length_ && read_ahead_ > 0 && at >= 0 &&
        at + static_cast<off_t>(length) <= static_cast<off_t>(window_size_)) {
      last_read_short_ = false;
      std::memcpy(buf, window_.data() + at, length);
      return true;
    }
    return read_if_present(n, &buf[0], location);
  }
  // Same, for a record that must be there: one that starts at or after the
  // end of the file raises error 55 at location.
  void read(uint32_t n, uint8_t* buf, unsigned location);

  // Writes the whole record n from buf with one pwrite; the file grows when needed.
  void write(uint32_t n, const uint8_t* buf, unsigned location);

  // Writes bytes from..to-1 of record n, taken from buf (the whole record), with
  // one pwrite (one store, see write_through_mapping), for a file that another
  // program changes at the same time: the rest of the record is left as that
  // program wrote it. When the file's end lies inside the record (a short last
  // record), the write runs to the record's end so that it becomes whole; when
  // the record starts at or after the end (the file was cut), nothing is
  // written and the result is false. The end is the one the last fill of the
  // read-ahead window met when the record lies in the window (no system call
  // of its own: the window is read again after every pause that let the other
  // program go on, see drop_read_ahead), and the file's current size
  // otherwise. Another program cannot be locked out, so a cut made after that
  // look is not seen: the look narrows the race, it cannot close it.
  bool write_part(uint32_t n, const uint8_t* buf, size_t from, size_t to, unsigned location);

  // From now on, write_part stores the bytes into a shared mapping of the
  // file instead of making a system call per record (a short last record is
  // still made whole by a write, which grows the file). A store into a page
  // the file no longer backs (cut after the look at its end) stores nothing
  // and makes the result false, so such a cut is seen too unless it leaves
  // the bytes in the file's last page, past its end, where they never reach
  // the file; any other fault of a store is error 64 at the write's
  // location. The stores reach the disk at sync, which says a failed
  // writeback. The mapping is made at the first store (error at its
  // location when it cannot be), for a file opened for writing.
  void write_through_mapping() { map_writes_ = true; }

  // True when the record last read was shorter than the record length (the
  // file ended inside it).
  bool last_read_short() const { return last_read_short_; }

  void close(unsigned location);

  // Waits until every record written so far is on the disk (fdatasync), so
  // that a power cut after it loses none of them. Errors at location.
  void sync(unsigned location);

  // For a scan in record order: reads up to bytes at a time and serves the
  // records from memory. Writes go to the file at once (one pwrite per
  // record, or a store into the mapping) and keep the memory copy in step.
  void set_read_ahead(size_t bytes);
  // Forgets what was read ahead, so that the next read comes from the file.
  void drop_read_ahead();

  const std::string& path() const { return path_; }
  // True when opening it (update access) created the file.
  bool created() const { return created_; }
  // The descriptor of the open file (-1 once closed), for a lock held on it.
  int descriptor() const { return fd_; }
  // The device and inode of the open file.
  void identity(dev_t& dev, ino_t& ino, unsigned location) const;

 private:
  void fill_window(off_t offset, unsigned location);
  void keep_window_in_step(off_t offset, const uint8_t* bytes, size_t size);
  bool store(off_t offset, const uint8_t* bytes, size_t size, unsigned location);
  void unmap();

  int fd_ = -1;
  std::string path_;
  size_t length_;
  size_t read_ahead_ = 0;
  std::vector<uint8_t> window_;  // room for read_ahead_ bytes, allocated once
  size_t window_size_ = 0;       // file bytes in it, from window_start_ on
  off_t window_start_ = 0;
  bool window_at_eof_ = false;  // the window reaches the end of the file
  bool created_ = false;
  bool last_read_short_ = false;
  bool map_writes_ = false;
  uint8_t* map_ = nullptr;  // the shared mapping of the file's first map_bytes_ bytes
  size_t map_bytes_ = 0;
};

// The record file at path opened with access (update is taken as existing:
// nothing is created), or nothing when there is no file there; every other
// failure raises as the constructor does.
std::optional<RecordFile> open_record_file_if_present(const std::string& path, size_t record_length,
                                                      unsigned location, RecordFile::Access access);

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
  std::string path_;
  unsigned read_location_;
};

// The pieces of a text file written line by line: each piece goes out with its own write.
struct TextFileLocations {
  unsigned create;
  unsigned write;
  unsigned close;
};

// What replacing a file does with a link in place of the file.
enum class LinkAtFile {
  follow,   // a link that may be followed is replaced where it leads; the link stays
  replace,  // the link itself is replaced by the new file
};

// Replaces the text file at path by the given lines, each followed by CR LF,
// and a final 0x1A: the bytes go to the temporary file "." + name + ".new" in
// the directory of the file, which is then renamed over it. The save holds a
// lock on the temporary file until the rename, so no other save can use it
// meanwhile, and one left by a killed save is told apart and used again. The
// new file takes the permission bits of the file it replaces (never set-uid,
// set-gid or sticky) and, when the tool may, its owner and group. A failure
// leaves the old file as it was and removes the temporary file.
void replace_text_file(const std::string& path, const std::string* lines, size_t count,
                       const TextFileLocations& at, LinkAtFile link = LinkAtFile::follow);

// Replaces the file at path by bytes as they stand, through the temporary
// file of a save renamed over it (a link in its place is replaced, never
// followed), so that a reader or a killed tool sees the old file or the new.
void replace_binary_file(const std::string& path, std::string_view bytes, const TextFileLocations& at);

// Appends text (whole lines, each ended by a line feed) to the file at path,
// created when missing, in one write at its end: the cost is that of the text,
// whatever the file holds. A last line that a killed writer left without its
// line feed is ended first, so no two lines are joined. Refused like a log for
// anything but a plain file of its own.
void append_lines(const std::string& path, std::string_view text, const TextFileLocations& at);

// Creates or empties the file at path and writes text and a final 0x1A to it
// (the error log); a link, a second name of another file or anything but a
// plain file in its place is refused, never written through.
void write_text_file(const std::string& path, std::string_view text, const TextFileLocations& at);

// Waits until the entries of the directory that holds path are on the disk,
// so that a file created there keeps its name after a power cut (the
// directory opened under the link rule). Errors at location.
void sync_directory_of(const std::string& path, unsigned location);

// Closes every file still open (the error handler's first step).
void close_all_files();

}  // namespace tier
