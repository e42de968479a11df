// The bytes on their way to the terminal or file: collected in one buffer and
// sent with as few writes as possible, so that everything one key causes goes
// out in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tier {

class OutputBuffer {
 public:
  explicit OutputBuffer(int fd) : fd_(fd) {}

  void append(std::string_view bytes) { bytes_.append(bytes); }
  void push_back(char c) { bytes_.push_back(c); }
  // The buffer itself, for converters that append to it.
  std::string& bytes() { return bytes_; }
  size_t size() const { return bytes_.size(); }

  // Writes everything waiting; after a failed write nothing more is sent and
  // the buffer is dropped.
  void flush();

  // True once the output could not be written (a full disk, a reader that
  // went away); error() says why.
  bool failed() const { return failed_; }
  int error() const { return errno_; }

  // What went to the output so far, for the benchmark.
  struct Stats {
    size_t writes = 0;
    size_t bytes = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  int fd_;
  std::string bytes_;  // waiting to be written
  bool failed_ = false;
  int errno_ = 0;
  Stats stats_;
};

}  // namespace tier
