/*
 * Encodes the session and the whole snapshot as JSON objects with camelCase keys, using the
 * protocol and discovery encoders for the nested values.
 */
#include <string>

#include "voxt_core/connection_manager.hpp"

namespace voxt::core {

using protocol::json::Json;

Json encode(const SessionModel& session) {
  Json out = Json::object();
  out["state"] = std::string(protocol::wire_name(session.state));
  out["selectedDeviceId"] = protocol::json::encode(session.selected_device_id);
  out["sessionId"] = protocol::json::encode(session.session_id);
  // Without a method the key is still written, with an explicit null, so readers find the same
  // keys in each session object.
  out["method"] =
      session.method ? Json(std::string(protocol::wire_name(*session.method))) : Json(nullptr);
  out["muted"] = session.muted;
  out["lastError"] = protocol::json::encode(session.last_error);
  return out;
}

Json encode(const CoreSnapshot& snapshot) {
  Json out = Json::object();
  out["localDevice"] = protocol::json::encode(snapshot.local_device);
  out["discovery"] = discovery::encode(snapshot.discovery);
  out["session"] = encode(snapshot.session);
  return out;
}

}  // namespace voxt::core
