// The phone camera in other applications: on Windows the virtual camera banner; on Linux the
// frame-file road through voxtrel-camera and a v4l2loopback device, as the exact commands for
// this machine with the step that is still missing.
import { useEffect, useState } from "react";
import { inShell, invoke } from "../api/bridge";
import type { LinuxCameraSetup, VirtualCameraStatus } from "../api/types";
import { CopyButton } from "../components/CopyButton";
import { Icon } from "../components/Icon";
import { TIMING, cameraReady, errorText } from "../controller/statusRules";
import type { Controller } from "../controller/useController";
import { useI18n } from "../i18n/I18nProvider";
import { backEndText, recordText } from "../i18n/backEndText";

// The camera status's issue in the user's language (its code picks the catalogue text).
function cameraIssue(camera: VirtualCameraStatus): string | null {
  const text = recordText(camera.issue, camera.issueCode, camera.issueParams);
  return text ? backEndText(text) : null;
}

// The card's two commands. The frame file always holds one picture size and format (the back
// end says which); the device is the v4l2loopback device the back end found, else the one the
// modprobe line makes. The options are those `voxtrel-camera --help` gives.
export const DEFAULT_LOOPBACK_DEVICE = "/dev/video10";
export function linuxCameraCommands(setup: LinuxCameraSetup | null): { module: string; feed: string } {
  const size = setup ? `${setup.width}x${setup.height}` : "540x960";
  const format = setup?.pixelFormat ?? "nv12";
  const device = setup?.device ?? DEFAULT_LOOPBACK_DEVICE;
  return {
    module: 'sudo modprobe v4l2loopback devices=1 video_nr=10 card_label="Voxtrel Camera" exclusive_caps=1',
    feed: `voxtrel-camera raw | ffmpeg -f rawvideo -pix_fmt ${format} -s ${size} -r 30 -i - -f v4l2 -pix_fmt yuv420p ${device}`,
  };
}

// The set-up facts, read again at the snapshot poll's rhythm: the user runs the commands while
// the card is open, and the phone's camera may start or stop.
function useLinuxCameraSetup(): LinuxCameraSetup | null {
  const [setup, setSetup] = useState<LinuxCameraSetup | null>(null);
  useEffect(() => {
    if (!inShell()) return;
    const read = () =>
      invoke("get_linux_camera_setup")
        .then(setSetup)
        .catch((e) => console.warn("get_linux_camera_setup failed", e));
    void read();
    const id = setInterval(read, TIMING.snapshotPollMs);
    return () => clearInterval(id);
  }, []);
  return setup;
}

type StepState = "done" | "missing" | "unknown";

function CameraStep(props: { testId: string; title: string; state: StepState; status: string | null; command: string }) {
  const { t } = useI18n();
  return (
    <li data-testid={props.testId} data-state={props.state}>
      <p>
        <strong>{props.title}</strong>
      </p>
      {props.status && (
        <p className={props.state === "missing" ? "error-text" : "muted"} data-testid={`${props.testId}-status`}>
          {props.status}
        </p>
      )}
      <code className="command">{props.command}</code>
      <div className="banner-buttons">
        <CopyButton
          text={props.command}
          title={t("desktop.video.linuxCamera.copyTitle")}
          labels={{ copy: t("desktop.video.linuxCamera.copy"), copied: t("desktop.video.linuxCamera.copied"), failed: t("desktop.video.linuxCamera.copyFailed") }}
          testId={`${props.testId}-copy`}
        />
      </div>
    </li>
  );
}

export function LinuxCameraRoad() {
  const { t } = useI18n();
  const setup = useLinuxCameraSetup();
  const commands = linuxCameraCommands(setup);
  const device = setup?.device ? setup.loopbackDevices.find((d) => d.path === setup.device) : undefined;
  const moduleState: StepState = !setup ? "unknown" : device ? "done" : "missing";
  const moduleStatus = !setup
    ? null
    : device
      ? t("desktop.video.linuxCamera.moduleFound", { device: device.path, name: device.name })
      : t("desktop.video.linuxCamera.moduleMissing", { device: DEFAULT_LOOPBACK_DEVICE });
  // `voxtrel-camera raw` (like `info`) stops at once without a frame in the file.
  const framesState: StepState = !setup ? "unknown" : setup.frameState === "ready" ? "done" : "missing";
  const framesStatus = !setup
    ? null
    : setup.frameState === "ready"
      ? t("desktop.video.linuxCamera.framesReady")
      : setup.frameState === "unreadable"
        ? t("desktop.video.linuxCamera.framesUnreadable", { file: setup.frameFile })
        : t("desktop.video.linuxCamera.framesMissing");
  return (
    <section className="banner info" data-testid="linux-camera-road">
      <div className="banner-summary">
        <Icon name="terminal" size={15} />
        <strong>{t("desktop.video.linuxRoadTitle")}</strong>
      </div>
      <p>{t("desktop.video.linuxRoadBody")}</p>
      <ol className="steps">
        <CameraStep
          testId="linux-camera-module"
          title={t("desktop.video.linuxCamera.moduleStep")}
          state={moduleState}
          status={moduleStatus}
          command={commands.module}
        />
        <CameraStep
          testId="linux-camera-feed"
          title={t("desktop.video.linuxCamera.feedStep")}
          state={framesState}
          status={framesStatus}
          command={commands.feed}
        />
      </ol>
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
    : message || cameraIssue(camera) || t(camera.sourceRegistered ? "desktop.video.deviceMissingDetail" : "desktop.video.driverMissingDetail");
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
        setMessage(cameraIssue(status) || t("desktop.video.notDetected"));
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
