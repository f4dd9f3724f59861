// Reading inputs as streams, and output buffers that keep their error.
#include "platform/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kostep::platform {

// Does raw descriptor I/O and retries calls that a signal interrupted. Input is gathered whole
// into a string; output collects in a fixed buffer that overflow, xsputn, sync and the destructor
// empty through Drain. The first write error stays in error_, and from then on Drain writes
// nothing and output is refused.
int ReadToEnd(const std::string& path, std::string* text) {
  text->clear();
  const bool standard_input = path == "-";
  int fd = STDIN_FILENO;
  if (!standard_input) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
  }
  // A regular file's size only saves the string's regrowth; the end is where
  // a read returns nothing, whatever the size said.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text->reserve(static_cast<size_t>(st.st_size) + 1);
  int error = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    text->append(buf, static_cast<size_t>(got));
  }
  // Standard input belongs to the process, so only a descriptor opened here is closed.
  if (!standard_input) ::close(fd);
  return error;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndQuietlyOnClosedPipe() { return ::signal(SIGPIPE, SIG_DFL) != SIG_ERR; }

bool KeepRunningOnClosedPipe() { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }

FdOutputBuffer::FdOutputBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

// The result is lost here; a caller that needs it flushes first and then asks error().
FdOutputBuffer::~FdOutputBuffer() { Drain(); }

bool FdOutputBuffer::Drain() {
  const char* p = pbase();
  size_t left = static_cast<size_t>(pptr() - pbase());
  while (left > 0 && error_ == 0) {
    const ssize_t put = ::write(fd_, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
    } else if (put == 0) {
      // A write that takes nothing sets no errno and would keep this loop turning, so it counts as
      // an I/O error.
      error_ = EIO;
    } else {
      p += put;
      left -= static_cast<size_t>(put);
    }
  }
  // The buffer is emptied after a failure too, so the bytes not yet written are dropped.
  setp(buffer_, buffer_ + sizeof buffer_);
  return error_ == 0;
}

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  // Called with eof there is no character to store; not_eof turns it into a value that means
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize FdOutputBuffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    // Needed because a failed Drain leaves the buffer empty: there would be room, and bytes that
    // can never go out would be accepted.
    if (error_ != 0) return done;
    const std::streamsize room = epptr() - pptr();
    if (room == 0) {
      if (!Drain()) return done;
      continue;
    }
    const std::streamsize take = std::min(room, n - done);
    std::memcpy(pptr(), s + done, static_cast<size_t>(take));
    pbump(static_cast<int>(take));
    done += take;
  }
  return done;
}

int FdOutputBuffer::sync() { return Drain() ? 0 : -1; }

}  // namespace kostep::platform
