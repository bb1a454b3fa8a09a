// Trimming of identifiers and addresses that peers send us.
#pragma once

#include <string_view>

namespace voxt::discovery {

// Drops leading and trailing Unicode white space (ASCII blanks as well as no-break and
// ideographic spaces, which phone keyboards produce). Input that is not valid UTF-8 is only
// trimmed of the white space it plainly contains.
std::string_view trim_white_space(std::string_view text);

}  // namespace voxt::discovery
