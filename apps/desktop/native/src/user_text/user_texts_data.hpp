#pragma once

#include <string_view>

namespace voxt::user_text::detail {

// The text of user_texts.json, built into the library.
std::string_view user_texts_json();

}  // namespace voxt::user_text::detail
