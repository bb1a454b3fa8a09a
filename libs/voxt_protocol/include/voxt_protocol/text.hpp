// Text received from peers, users and files is bytes: what is not UTF-8 must become UTF-8 before
// it is handled as text or written into JSON, and what people type arrives with white space
// around it.
#pragma once

#include <string>
#include <string_view>

namespace voxt::protocol {

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Drops leading and trailing Unicode white space (ASCII blanks as well as no-break and
// ideographic spaces, which phone keyboards produce). Input that is not valid UTF-8 is only
// trimmed of the white space it plainly contains.
std::string_view trim_white_space(std::string_view text);

}  // namespace voxt::protocol
