// Error values of the socket layer. An error from the operating system keeps its errno and the
// system's own description, so log lines and user texts show what the kernel said.
#pragma once

#include <string>

namespace voxt::net {

class NetError {
 public:
  // The current description of `os_error` ("Address already in use (os error 98)").
  static NetError from_errno(int os_error);
  // An error made by this layer itself (address syntax, short write); it has no errno.
  static NetError from_text(std::string text);

  // The system's description is written out on first use: a polled runtime meets "would
  // block" on every pass and never shows it.
  const std::string& text() const;
  // 0 when the error did not come from the operating system.
  int os_error() const { return os_error_; }

  // Nothing is pending (or the buffer is full) on a non-blocking socket; also what a receive
  // or send timeout reports.
  bool would_block() const;
  bool timed_out() const;
  bool interrupted() const;
  // EACCES or EPERM: the system forbids the operation (for example a broadcast without the
  // broadcast flag, or a firewall rule).
  bool permission_denied() const;
  bool connection_refused() const;
  bool address_in_use() const;

  friend bool operator==(const NetError& a, const NetError& b) {
    return a.os_error_ == b.os_error_ && a.text() == b.text();
  }

 private:
  NetError(int os_error, std::string text) : os_error_(os_error), text_(std::move(text)) {}

  int os_error_ = 0;
  // Empty until text() describes os_error_ (an error from this layer always has its text).
  mutable std::string text_;
};

}  // namespace voxt::net
