#pragma once
// A connected socket as a synchronous Beast stream whose every wait is bounded
// by a deadline, so a stalled peer can hold its own connection thread only
// until the deadline passes. Owns the descriptor. One thread.
//
// The socket must be non-blocking. Each call first tries the socket without
// waiting, holding the process-wide gate (platform/gate.h); only when the
// socket is not ready does it give the gate up for the wait. A request that is
// already there, or a reply that fits into the socket's buffer, so costs no
// hand-over of the gate.

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/gate.h"

namespace web::detail {

class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  int fd() const { return fd_; }
  void ExpireAfter(int ms) {
    deadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }

  // Waits until the socket has something to read (data or the end of the
  // stream) or the deadline passes (false, beast::error::timeout).
  bool WaitReadable(boost::system::error_code& ec) {
    ec = {};
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) return true;
    platform::GateRelease idle;
    return WaitFor(POLLIN, ec);
  }

  // Beast's SyncReadStream: at most one recv into the first non-empty buffer.
  // End of stream gives asio::error::eof, the deadline beast::error::timeout.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers,
                        boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      for (;;) {
        // The deadline holds also for a peer whose bytes are always there.
        if (Expired()) {
          ec = boost::beast::error::timeout;
          return 0;
        }
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          platform::GateRelease idle;
          if (!WaitFor(POLLIN, ec)) return 0;
          continue;
        }
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  enum class FileSend { kSent, kBroken, kNotSendable };

  // Sends `length` bytes of the file `file_fd` from `offset` with sendfile, so
  // the kernel moves them without copying them through the process; both are
  // moved on by what was sent. The kernel's work holds the gate like the
  // service's own; the gate is given up to wait for the disk (each block is
  // read ahead first) and for the socket to take more, each such wait bounded
  // by `timeout_ms`. kBroken when the connection can no longer be used or the
  // file ends before `length`; kNotSendable when sendfile refuses the file,
  // nothing of it sent by this call (the caller sends the rest otherwise).
  // sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE, which
  // the process ignores (main.cpp), so it shows here as EPIPE.
  FileSend SendFile(int file_fd, std::uint64_t& offset, std::uint64_t& length,
                    int timeout_ms) {
    // A block is what the gate is held for at most in one go.
    constexpr std::uint64_t kBlock = 1 << 20;
    ExpireAfter(timeout_ms);
    bool sent_any = false;
    while (length > 0) {
      const std::size_t block =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, kBlock));
      {
        // From the page cache this costs next to nothing; from the disk it is
        // the wait, and reading the block's last byte waits for the block.
        platform::GateRelease idle;
        ::readahead(file_fd, static_cast<off64_t>(offset), block);
        char last;
        (void)::pread(file_fd, &last, 1,
                      static_cast<off_t>(offset + block - 1));
      }
      std::size_t left = block;
      while (left > 0) {
        off_t at = static_cast<off_t>(offset);
        ssize_t n = ::sendfile(fd_, file_fd, &at, left);
        if (n > 0) {
          sent_any = true;
          offset += static_cast<std::uint64_t>(n);
          length -= static_cast<std::uint64_t>(n);
          left -= static_cast<std::size_t>(n);
          ExpireAfter(timeout_ms);
          continue;
        }
        // The file is shorter than it was when the reply was set up.
        if (n == 0) return FileSend::kBroken;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          platform::GateRelease idle;
          boost::system::error_code ec;
          if (!WaitFor(POLLOUT, ec)) return FileSend::kBroken;
          continue;
        }
        if (!sent_any && (errno == EINVAL || errno == ENOSYS))
          return FileSend::kNotSendable;
        return FileSend::kBroken;
      }
    }
    return FileSend::kSent;
  }

  // Sends every byte; each wait for the socket to take more is bounded by
  // `timeout_ms`.
  bool WriteAll(const char* data, std::size_t size, int timeout_ms) {
    ExpireAfter(timeout_ms);
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        ExpireAfter(timeout_ms);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The socket's buffer is full: wait for room.
      platform::GateRelease idle;
      boost::system::error_code ec;
      if (!WaitFor(POLLOUT, ec)) return false;
    }
    return true;
  }

 private:
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline_; }

  bool WaitFor(short events, boost::system::error_code& ec) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r == 0) continue;  // re-check the deadline
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return false;
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now();
};

}  // namespace web::detail
