#include "console/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tier {

void OutputBuffer::flush() {
  size_t done = 0;
  while (done < used_ && !failed_) {
    const ssize_t n = ::write(fd_, bytes_.data() + done, used_ - done);
    if (n > 0) {
      ++stats_.writes;
      stats_.bytes += static_cast<size_t>(n);
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      // The terminal or file is gone: nothing more can be shown.
      failed_ = true;
      errno_ = n < 0 ? errno : ENOSPC;
    }
  }
  used_ = 0;
}

}  // namespace tier
