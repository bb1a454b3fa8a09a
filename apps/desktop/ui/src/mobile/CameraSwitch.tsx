// Front, back or no camera, for back ends that capture the phone's camera themselves (the phone's
// browser); hidden where the back end has no such command.
import { useEffect, useState } from "react";
import { invoke } from "../api/bridge";
import type { Facing } from "../api/browserPhone/session";
import type { PhoneCamera } from "../api/types";
import { useI18n } from "../i18n/I18nProvider";

const CHOICES: { facing: Facing; key: string }[] = [
  { facing: "off", key: "phone.camera.off" },
  { facing: "user", key: "phone.camera.front" },
  { facing: "environment", key: "phone.camera.back" },
];

export function CameraSwitch() {
  const { t } = useI18n();
  const [camera, setCamera] = useState<PhoneCamera | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    invoke("get_phone_camera")
      .then(setCamera)
      .catch(() => setCamera(null));
  }, []);
  if (!camera?.available) return null;
  const choose = async (facing: Facing) => {
    setBusy(true);
    try {
      setCamera(await invoke("set_phone_camera", { facing }));
      setFailed(false);
    } catch {
      setFailed(true);
      setCamera((c) => (c ? { ...c, facing: "off" } : c));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="camera-switch" role="group" aria-label={t("phone.camera.label")} data-testid="camera-switch" data-facing={camera.facing}>
      <span className="pick-label">{t("phone.camera.label")}</span>
      {CHOICES.map((choice) => (
        <button
          key={choice.facing}
          className="ghost small"
          aria-pressed={camera.facing === choice.facing}
          disabled={busy}
          data-testid={`camera-${choice.facing}`}
          onClick={() => void choose(choice.facing)}
        >
          {t(choice.key)}
        </button>
      ))}
      {failed && <p className="muted">{t("phone.error.cameraFailed")}</p>}
    </div>
  );
}
