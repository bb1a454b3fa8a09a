// The whole content of the desktop window.
import { useEffect, useRef, useState } from "react";
import { inShell, invoke } from "../api/bridge";
import { WINDOW_RESIZED_EVENT, isNoUpdateSource, shell } from "../api/shell";
import type { ConnectionInfo, UpdateCheck } from "../api/types";
import { TIMING, cameraReady, isConnected, platformOf, sameConnectionInfo, sessionNotice, updateFailureText } from "../controller/statusRules";
import type { Controller } from "../controller/useController";
import { useI18n } from "../i18n/I18nProvider";
import { renderMessage } from "../i18n/message";
import { LinuxCameraRoad, WindowsCameraBanner } from "./CameraSection";
import { ConnectedStage } from "./ConnectedStage";
import { DownloadArea } from "./DownloadArea";
import { DriverBanner } from "./DriverBanner";
import { MicPick } from "./MicPick";
import { PairingRequestDialog } from "./PairingRequestDialog";
import { PairingStage } from "./PairingStage";
import { RouteGuide } from "./RouteGuide";
import { StartupProgress } from "./StartupProgress";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";
import { Toolbar } from "./Toolbar";
import { UpdateDialog } from "./UpdateDialog";
import { useDriverFlow } from "./useDriverFlow";
import { usePairingApproval } from "./usePairingApproval";
import { usePlaybackPreferences } from "./usePlaybackPreferences";

export function DesktopScreen({ c }: { c: Controller }) {
  const { t } = useI18n();
  const platform = platformOf(c.overview?.targetPlatform);
  const [info, setInfo] = useState<ConnectionInfo | null>(null);
  const [version, setVersion] = useState("");
  const [update, setUpdate] = useState<UpdateCheck>(null);
  const [checking, setChecking] = useState(false);
  const [checkMessage, setCheckMessage] = useState<string | null>(null);
  const [maximized, setMaximized] = useState(false);
  const flow = useDriverFlow(c, platform);
  const prefs = usePlaybackPreferences(c);
  const approval = usePairingApproval(c.onSetError);

  // The connection info, read at the snapshot poll's rhythm: the back end draws a new pairing
  // code after too many wrong ones, and the code and QR shown follow it.
  useEffect(() => {
    if (!inShell()) return;
    const read = () =>
      invoke("get_connection_info")
        .then((next) => setInfo((shown) => (sameConnectionInfo(shown, next) ? shown : next)))
        .catch((e) => console.warn("get_connection_info failed", e));
    void read();
    const id = setInterval(read, TIMING.snapshotPollMs);
    return () => clearInterval(id);
  }, []);

  // Opening the screen: version and an update check (failures only logged; a build without an
  // update source has nothing to offer unasked).
  useEffect(() => {
    if (!inShell()) return;
    shell.appVersion().then(setVersion).catch((e) => console.warn("version failed", e));
    shell.checkUpdate().then((u) => u && !isNoUpdateSource(u) && setUpdate(u)).catch((e) => console.warn("update check failed", e));
  }, []);

  // Maximized look, and square corners on macOS while maximized.
  const platformRef = useRef(platform);
  platformRef.current = platform;
  useEffect(() => {
    if (!inShell()) return;
    const track = () =>
      shell
        .isMaximized()
        .then((m) => {
          setMaximized(!!m);
          document.documentElement.classList.toggle("maximized", !!m);
          if (platformRef.current === "macos")
            void invoke("set_macos_window_corner_radius", { radius: m ? 0 : 12 }).catch(() => {});
        })
        .catch(() => {});
    void track();
    window.addEventListener("resize", track);
    window.addEventListener(WINDOW_RESIZED_EVENT, track);
    return () => {
      window.removeEventListener("resize", track);
      window.removeEventListener(WINDOW_RESIZED_EVENT, track);
    };
  }, []);

  const manualCheck = async () => {
    if (checking) return;
    setChecking(true);
    setCheckMessage(null);
    try {
      const u = await shell.checkUpdate();
      // Without an update source the dialog says where updates come from instead.
      if (u) setUpdate(u);
      else setCheckMessage(t("desktop.update.upToDate"));
    } catch (err) {
      setCheckMessage(renderMessage(t, updateFailureText(err instanceof Error ? err.message : String(err ?? ""))));
    } finally {
      setChecking(false);
    }
  };

  const state = c.snapshot?.session.state;
  const connected = isConnected(state);
  return (
    <div className={`desktop-card platform-${platform}`}>
      <TitleBar platform={platform} maximized={maximized} />
      <main className="desktop-main">
        <MicPick platform={platform} cameraReady={cameraReady(c.camera)} />
        <Toolbar
          audio={c.audio}
          playbackBusy={prefs.playbackBusy}
          gainBusy={prefs.gainBusy}
          onTogglePlayback={prefs.togglePlayback}
          onChooseGain={prefs.chooseGain}
          lowLatencyBusy={prefs.lowLatencyBusy}
          onToggleLowLatency={prefs.toggleLowLatency}
          approvalRequired={approval.required}
          approvalBusy={approval.requiredBusy}
          onToggleApproval={() => void approval.toggleRequired()}
        />
        <StartupProgress steps={c.startupSteps} />
        {c.error && <div className="error-line" role="alert">{c.error}</div>}
        <DriverBanner audio={c.audio} platform={platform} flow={flow} />
        {platform === "windows" && <WindowsCameraBanner camera={c.camera} c={c} />}
        {connected ? (
          <ConnectedStage c={c} state={state} />
        ) : (
          <PairingStage state={state} info={info} notice={sessionNotice(c.snapshot)} />
        )}
        {/* Below the phone's microphone and preview: the camera commands are set-up help. */}
        {platform === "linux" && connected && <LinuxCameraRoad />}
        {connected && <RouteGuide c={c} platform={platform} />}
        {!connected && <DownloadArea onError={(e) => c.onSetError(e)} info={info} />}
      </main>
      <StatusBar c={c} version={version} checking={checking} checkMessage={checkMessage} onCheck={() => void manualCheck()} />
      {update && <UpdateDialog update={update} onLater={() => setUpdate(null)} />}
      {approval.pending && (
        <PairingRequestDialog
          request={approval.pending}
          busy={approval.answering}
          error={approval.answerError}
          onAnswer={(allow) => void approval.answer(allow)}
        />
      )}
    </div>
  );
}

