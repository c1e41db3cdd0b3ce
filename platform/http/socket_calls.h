// The receive and the send of a non-blocking socket on the request path, each as a system call
// of its own. glibc's recv and send are cancellation points: in a process with threads they
// switch asynchronous cancellation on and off around every call (some 60 instructions, two
// function calls), and nothing here cancels a thread. They behave as Asio's non-blocking
// receive and send of one buffer: an interrupted call is made again, a receive of nothing is
// the end of the stream, and a send to a peer gone raises no SIGPIPE.
//
//   if (ReceiveOnce(fd, buffer, ec, n)) ...;  // false: nothing there yet
//   std::size_t n = SendOnce(fd, data, ec);
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>

namespace platform::http {

// Receives what is there into `buffer` (not empty): true with the bytes in `n`, or with `ec` set
// (asio::error::eof at the end of the stream, the socket's error otherwise); false when nothing
// is there yet.
inline bool ReceiveOnce(int fd, std::span<char> buffer, boost::system::error_code& ec, std::size_t& n) {
  for (;;) {
    const long got = ::syscall(SYS_recvfrom, fd, buffer.data(), buffer.size(), 0, nullptr, nullptr);
    if (got > 0) {
      ec = {};
      n = static_cast<std::size_t>(got);
      return true;
    }
    n = 0;
    if (got == 0) {
      ec = boost::asio::error::eof;
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    ec = boost::system::error_code(err, boost::asio::error::get_system_category());
    return true;
  }
}

// Sends what the socket takes of `data` (not empty) without waiting: the bytes taken, with `ec`
// asio::error::would_block when there was no room for any, or the socket's error.
inline std::size_t SendOnce(int fd, std::string_view data, boost::system::error_code& ec) {
  for (;;) {
    const long sent = ::syscall(SYS_sendto, fd, data.data(), data.size(), MSG_NOSIGNAL, nullptr, 0);
    if (sent >= 0) {
      ec = {};
      return static_cast<std::size_t>(sent);
    }
    const int err = errno;
    if (err == EINTR) continue;
    ec = boost::system::error_code(err, boost::asio::error::get_system_category());
    return 0;
  }
}

}  // namespace platform::http
