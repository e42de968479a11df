// The bytes on their way to the terminal or file: collected in one buffer and
// sent with as few writes as possible, so that everything one key causes goes
// out in one write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace tier {

class OutputBuffer {
 public:
  explicit OutputBuffer(int fd) : fd_(fd) {}

  // What a stream of lines collects before it is sent (PlainOutput sends once
  // a line takes the buffer past it).
  static constexpr size_t send_size = 64u << 10;

  void append(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void push_back(char c) {
    *room(1) = c;
    ++used_;
  }
  // Where n bytes can be written next, for converters that write in place;
  // commit() then takes what was written, up to end. (Never a null pointer:
  // an empty buffer grows even for no bytes.)
  char* room(size_t n) {
    if (bytes_.size - used_ <= n) grow(n);
    return bytes_.data() + used_;
  }
  void commit(const char* end) { used_ = static_cast<size_t>(end - bytes_.data()); }
  size_t size() const { return used_; }
  // What waits to be written; clear() drops it.
  std::string_view pending() const { return {bytes_.data(), used_}; }
  void clear() { used_ = 0; }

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
  // Bytes that are never filled before they are written: the room a line is
  // made in costs nothing until the line is there.
  struct Bytes {
    std::unique_ptr<char[]> start;
    size_t size = 0;
    char* data() const { return start.get(); }
  };
  // Room for n bytes more: at least twice the room there was, and at once
  // what a stream of lines collects with its last line and a full row
  // beyond, so that a report's buffer grows once.
  void grow(size_t n) {
    constexpr size_t first_size = send_size + (4u << 10);
    const size_t size = std::max({2 * bytes_.size, used_ + n, first_size});
    std::unique_ptr<char[]> bigger(new char[size]);
    if (used_ > 0) std::memcpy(bigger.get(), bytes_.data(), used_);
    bytes_.start = std::move(bigger);
    bytes_.size = size;
  }

  int fd_;
  Bytes bytes_;  // the first used_ bytes wait to be written; the rest is room
  size_t used_ = 0;
  bool failed_ = false;
  int errno_ = 0;
  Stats stats_;
};

}  // namespace tier
