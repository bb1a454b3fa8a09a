/*
 * Raises the process's soft limit on open files to its hard limit and returns the limit in force,
 * or an error text.
 */
#include "voxt_shell/file_limit.hpp"

#include <cerrno>
#include <cstring>

namespace voxt::shell {

std::expected<rlim_t, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::string("cannot read the open-file limit: ") + std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max)
    return limit.rlim_cur;
  // A process may raise its soft limit up to the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("cannot raise the open-file limit to ") +
                           std::to_string(limit.rlim_max) + ": " + std::strerror(errno));
  }
  return limit.rlim_cur;
}

}  // namespace voxt::shell
