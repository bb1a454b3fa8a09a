// The module's logger: target "<program>::discovery_runtime".
#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace voxt::discovery_runtime::detail {

const std::shared_ptr<spdlog::logger>& log();

}  // namespace voxt::discovery_runtime::detail
