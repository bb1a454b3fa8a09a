/*
 * Turns a candidate or a whole snapshot into JSON, handing nested protocol types to the protocol
 * encoders and wrapping enum wire names as strings; the snapshot encoder calls the candidate
 * encoder for each entry and keeps their order.
 */
#include <string>

#include "voxt_discovery/registry.hpp"

namespace voxt::discovery {

using protocol::json::Json;

namespace {
Json wire(auto value) {
  return Json(std::string(protocol::wire_name(value)));
}
}  // namespace

Json encode(const DiscoveryCandidate& candidate) {
  Json methods = Json::array();
  for (auto method : candidate.available_methods) {
    methods.push_back(wire(method));
  }
  Json out = Json::object();
  // Members are dumped in insertion order, so reordering these assignments changes the text that
  // the registry tests compare exactly.
  out["device"] = protocol::json::encode(candidate.device);
  out["network"] = protocol::json::encode(candidate.network);
  out["services"] = protocol::json::encode(candidate.services);
  out["sessionState"] = wire(candidate.session_state);
  out["availableMethods"] = std::move(methods);
  out["lastSeenMs"] = candidate.last_seen_ms;
  return out;
}

Json encode(const DiscoverySnapshot& snapshot) {
  Json candidates = Json::array();
  for (const auto& candidate : snapshot.candidates) {
    candidates.push_back(encode(candidate));
  }
  Json out = Json::object();
  out["localDevice"] = protocol::json::encode(snapshot.local_device);
  out["candidates"] = std::move(candidates);
  return out;
}

}  // namespace voxt::discovery
