// These tests send discovery traffic (broadcasts, probes). They must only ever run in a
// private namespace that has nothing but loopback, which tests/with_loopback.sh provides; run
// anywhere else, they stop before the first test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "voxt_net/interfaces.hpp"

namespace {

class LoopbackOnly final : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto route = voxt::net::local_address_for_route(
        voxt::net::SocketAddress(voxt::net::IpAddress::v4(8, 8, 8, 8), 80));
    bool only_loopback = !route.has_value();
    if (const auto interfaces = voxt::net::list_ipv4_interfaces()) {
      for (const auto& entry : *interfaces) {
        only_loopback = only_loopback && entry.address.is_loopback();
      }
    } else {
      only_loopback = false;
    }
    if (!only_loopback) {
      std::fprintf(stderr,
                   "refusing to run: this network namespace reaches beyond loopback; run the "
                   "test through tests/with_loopback.sh\n");
      std::abort();
    }
  }
};

[[maybe_unused]] auto* const kGuard = ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

}  // namespace
