/*
 * Turns a camera status into a JSON object with one key per field, whatever the values are.
 */
#include "voxt_virtual_camera/virtual_camera_backend.hpp"

namespace voxt::camera {

protocol::json::Json to_json(const VirtualCameraStatus& status) {
  using protocol::json::Json;
  Json out = Json::object();
  out["supported"] = status.supported;
  out["sourceRegistered"] = status.source_registered;
  out["cameraRegistered"] = status.camera_registered;
  // An unset optional is written as null, not left out; here that keeps "not known" apart from
  // false.
  out["systemDeviceVisible"] =
      status.system_device_visible ? Json(*status.system_device_visible) : Json(nullptr);
  out["streamActive"] = status.stream_active;
  out["deviceName"] = status.device_name;
  out["lastError"] = status.last_error ? Json(*status.last_error) : Json(nullptr);
  out["issue"] = status.issue ? Json(*status.issue) : Json(nullptr);
  return out;
}

}  // namespace voxt::camera
