// Texts shared by several command files.
#pragma once

#include <string_view>

namespace voxt::commands {

inline constexpr std::string_view kNoControlPeerText = "当前没有可用的控制连接。";
inline constexpr std::string_view kNoSessionIdText = "当前缺少有效的会话 ID。";

}  // namespace voxt::commands
