/*
 * Sorts failures by comparing the stored errno with the codes each question covers, so an error
 * built from text, which stores 0, answers false to all of them.
 */
#include "voxt_net/error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace voxt::net {

NetError NetError::from_errno(int os_error) {
  return NetError(os_error, {});
}

const std::string& NetError::text() const {
  // Errno 0 keeps its given text, even an empty one. Otherwise the first call fills the mutable
  // cache, and comparing two errors with equal errno triggers that too.
  if (text_.empty() && os_error_ != 0) {
    // strerror_r (GNU form) may or may not use the buffer; its result is what counts.
    char buffer[256] = {};
    const char* description = strerror_r(os_error_, buffer, sizeof buffer);
    text_ = std::string(description) + " (os error " + std::to_string(os_error_) + ")";
  }
  return text_;
}

NetError NetError::from_text(std::string text) {
  return NetError(0, std::move(text));
}

bool NetError::would_block() const {
  // POSIX lets these two codes differ, although Linux gives them one value.
  return os_error_ == EAGAIN || os_error_ == EWOULDBLOCK;
}
bool NetError::timed_out() const {
  return os_error_ == ETIMEDOUT;
}
bool NetError::interrupted() const {
  return os_error_ == EINTR;
}
bool NetError::permission_denied() const {
  return os_error_ == EACCES || os_error_ == EPERM;
}
bool NetError::connection_refused() const {
  return os_error_ == ECONNREFUSED;
}
bool NetError::address_in_use() const {
  return os_error_ == EADDRINUSE;
}

}  // namespace voxt::net
