// The phone camera in other applications: on Windows the virtual camera banner; on Linux the
// frame-file road through voxtrel-camera and a v4l2loopback device.
import { useEffect, useState } from "react";
import type { VideoStatus, VirtualCameraStatus } from "../api/types";
import { Icon } from "../components/Icon";
import { cameraReady, errorText } from "../controller/rules";
import type { Controller } from "../controller/useController";
import { useI18n } from "../i18n/I18nProvider";

export function LinuxCameraRoad({ video }: { video: VideoStatus | null }) {
  const { t } = useI18n();
  if (!video?.streaming) return null;
  const size = video.width && video.height ? `${video.width}x${video.height}` : "540x960";
  return (
    <section className="banner info" data-testid="linux-camera-road">
      <div className="banner-summary">
        <Icon name="terminal" size={15} />
        <strong>{t("desktop.video.linuxRoadTitle")}</strong>
      </div>
      <p>{t("desktop.video.linuxRoadBody")}</p>
      <code className="command">{`voxtrel-camera raw | ffmpeg -f rawvideo -pix_fmt nv12 -s ${size} -i - -f v4l2 /dev/videoN`}</code>
    </section>
  );
}

const DISMISS_KEY = "akvcam_warning_dismissed";

export function WindowsCameraBanner({ camera, c }: { camera: VirtualCameraStatus | null; c: Controller }) {
  const { t } = useI18n();
  const [state, setState] = useState<"idle" | "installing" | "failed">("idle");
  const [message, setMessage] = useState<string | null>(null);
  const [rechecking, setRechecking] = useState(false);
  const [dismissed, setDismissedState] = useState(() => sessionStorage.getItem(DISMISS_KEY) === "true");
  const setDismissed = (v: boolean) => {
    setDismissedState(v);
    if (v) sessionStorage.setItem(DISMISS_KEY, "true");
    else sessionStorage.removeItem(DISMISS_KEY);
  };
  const ready = cameraReady(camera);
  useEffect(() => {
    if (ready) {
      setState("idle");
      setDismissed(false);
    }
  }, [ready]);
  if (!camera || ready || dismissed) return null;
  const unsupported = camera.supported === false;
  const summary = unsupported ? "desktop.video.windowsUnsupported" : camera.sourceRegistered ? "desktop.video.deviceMissing" : "desktop.video.driverMissing";
  const detail = unsupported
    ? t("desktop.video.windowsUnsupportedDetail")
    : message || camera.issue || t(camera.sourceRegistered ? "desktop.video.deviceMissingDetail" : "desktop.video.driverMissingDetail");
  const setup = async () => {
    setState("installing");
    setDismissed(false);
    const result = await c.onAkvcamSetup(setMessage);
    setMessage(result.message);
    setState(result.ready ? "idle" : "failed");
  };
  const recheck = async () => {
    setRechecking(true);
    try {
      const status = await c.onRefreshAkvcamStatus();
      if (cameraReady(status)) {
        setState("idle");
        setMessage(t("desktop.video.configureSuccess"));
      } else {
        setState("failed");
        setMessage(status.issue || t("desktop.video.notDetected"));
      }
    } catch (err) {
      setState("failed");
      setMessage(errorText(err, t("desktop.video.recheckFailed")));
    } finally {
      setRechecking(false);
    }
  };
  return (
    <section className="banner warn open" tabIndex={0}>
      <div className="banner-summary">
        <Icon name="camera" size={15} />
        <span>{t(summary)}</span>
      </div>
      <div className="banner-panel">
        <p>{detail}</p>
        <div className="banner-buttons">
          <button className="ghost" disabled={state === "installing"} onClick={() => setDismissed(true)}>
            {t("common.close")}
          </button>
          {!unsupported && (
            <>
              <button className="ghost" disabled={rechecking} onClick={() => void recheck()}>
                {t(rechecking ? "desktop.video.rechecking" : "desktop.video.recheck")}
              </button>
              <button className="primary" disabled={state === "installing"} onClick={() => void setup()}>
                {t(state === "installing" ? "desktop.video.installing" : "desktop.video.setup")}
              </button>
            </>
          )}
        </div>
      </div>
    </section>
  );
}
