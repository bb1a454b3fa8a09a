// The soft limit on open files starts at 1024 on most systems, far below the hard one: the
// connections a stranger opens to the browser mode, the audio server's and the phone's sockets
// all come out of it, and running out freezes pairing too. The program takes what the system
// allows at start.
#pragma once

#include <sys/resource.h>
#include <expected>
#include <string>

namespace voxt::shell {

// Raises the soft limit on open files to the hard limit; gives the limit now in force.
std::expected<rlim_t, std::string> raise_open_file_limit();

}  // namespace voxt::shell
