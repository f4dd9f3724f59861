// The standard streams and other inputs that are read as a stream: a pipe,
// a FIFO, a terminal or a process substitution has no size and no
// positioned reads. Also the output side: a stream buffer over a file
// descriptor that keeps the system's error of its first failed write.
#pragma once

#include <streambuf>
#include <string>

namespace kostep::platform {

// Reads everything from path ("-" for standard input) with plain reads
// until the end. Returns 0, or the system's error (ENOENT, EISDIR, EIO ...);
// *text then holds what was read before it.
int ReadToEnd(const std::string& path, std::string* text);

// True when path names a regular file (which can be read twice, and in
// pieces at any offset), false for a pipe, a FIFO, a device or nothing.
bool IsRegularFile(const std::string& path);

// Lets a write to a closed pipe end the process quietly by the signal, as
// the standard tools do, even when the parent left the signal ignored.
// False when the system refuses (a closed pipe is then a write error).
bool EndQuietlyOnClosedPipe();
// The other way: a write to a closed pipe fails with EPIPE and the process
// goes on (to say that a change it made was stored all the same). False
// when the system refuses.
bool KeepRunningOnClosedPipe();

// An output buffer over a file descriptor (1 or 2). Writes go out in large
// pieces; after a failed write the buffer refuses further output and
// error() tells why.
class FdOutputBuffer : public std::streambuf {
 public:
  explicit FdOutputBuffer(int fd);
  ~FdOutputBuffer() override;
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  // 0, or the errno of the first write that failed.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Drain();

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

}  // namespace kostep::platform
