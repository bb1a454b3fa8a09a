// While a phone is connected: its microphone (monitor card or meter), its camera preview, and
// the mute and disconnect buttons.
import type { AudioStatus, SessionState, VideoStatus } from "../api/types";
import { Icon } from "../components/Icon";
import { LevelMeter } from "../components/LevelMeter";
import { levelDb, levelOf } from "../controller/statusRules";
import type { Controller } from "../controller/useController";
import { useI18n } from "../i18n/I18nProvider";

// The sender's clock drift as the monitor shows it: signed, one decimal.
function driftText(ppm: number): string {
  const value = Number.isFinite(ppm) ? ppm : 0;
  return `${value > 0 ? "+" : ""}${value.toFixed(1)}`;
}

function AudioMonitorCard({ audio, muted }: { audio: AudioStatus | null; muted: boolean }) {
  const { t } = useI18n();
  const level = levelOf(audio);
  const db = `${levelDb(level)} dB`;
  const streaming = !!audio?.streaming;
  return (
    <div className="monitor-card" aria-label={t("desktop.audioMonitor.label")} data-testid="audio-monitor">
      <div className="monitor-head">
        <Icon name="mic" size={16} />
        <strong>{t("desktop.audioMonitor.title")}</strong>
        <span className={`chip ${streaming ? "ok" : ""}`} data-testid="audio-chip">
          {t(streaming ? "desktop.audioMonitor.streaming" : "desktop.audioMonitor.waiting")}
        </span>
      </div>
      <LevelMeter bars={42} level={level} bands={audio?.spectrumBands} active={streaming && !muted} />
      <div className="figures">
        <div>
          <span className="muted">{t("desktop.audioMonitor.currentLevel")}</span>
          <strong data-testid="level-db">{db}</strong>
        </div>
        <div>
          <span className="muted">{t("desktop.audioMonitor.peak")}</span>
          <strong>{db}</strong>
        </div>
        {audio?.lowLatencyMode && (
          <div data-testid="target-buffer">
            <span className="muted">{t("desktop.lowLatency.targetBuffer")}</span>
            <strong>{`${audio.targetBufferMs} ms`}</strong>
            <span className="muted small">{t("desktop.lowLatency.drift", { ppm: driftText(audio.driftPpm) })}</span>
          </div>
        )}
      </div>
      <div className="input-level">
        <span className="muted">{t("desktop.audioMonitor.inputLevel")}</span>
        <div className="level-track">
          <div className="level-fill" data-testid="level-fill" style={{ width: `${Math.max(2, level * 100)}%` }} />
        </div>
        <span>{db}</span>
      </div>
      <div className="scale">
        {["-60", "-48", "-36", "-24", "-12", "-6", "0"].map((s) => (
          <span key={s}>{s}</span>
        ))}
      </div>
    </div>
  );
}

function PreviewPanel({ c, video, muted }: { c: Controller; video: VideoStatus; muted: boolean }) {
  const { t } = useI18n();
  const ratio = video.width && video.height ? `${video.width} / ${video.height}` : "9 / 16";
  return (
    <div className="preview-panel">
      <div className="preview-head">
        <Icon name="camera" size={16} />
        <strong>{t("desktop.video.phoneCamera")}</strong>
        <span className={`chip ${c.previewEnabled ? "ok" : ""}`}>
          {t(c.previewEnabled ? "desktop.video.previewLive" : "desktop.video.previewDisabled")}
        </span>
        <button className="ghost small" onClick={() => void c.onToggleVideoPreview()}>
          {t(c.previewEnabled ? "desktop.video.previewTurnOff" : "desktop.video.previewTurnOn")}
        </button>
      </div>
      {c.previewEnabled ? (
        <>
          <div className="preview-frame" style={{ aspectRatio: ratio }}>
            <canvas ref={c.previewCanvasRef} aria-label={t("desktop.video.previewAndroidSource")} />
            {!c.previewReady && <span className="preview-waiting">{t("desktop.video.previewWaiting")}</span>}
            {!muted && (
              <LevelMeter className="overlay" bars={28} level={levelOf(c.audio)} bands={c.audio?.spectrumBands} active={!!c.audio?.streaming} />
            )}
          </div>
          <div className="preview-line muted">
            {`${video.width} × ${video.height} · ${video.frameRate.toFixed(1)} fps · ${t("desktop.video.previewAndroidSource")}`}
          </div>
        </>
      ) : (
        <div className="preview-empty">
          <Icon name="cameraOff" size={28} />
          <strong>{t("desktop.video.previewEmptyTitle")}</strong>
          <span className="muted">{t("desktop.video.previewEmptyDetail")}</span>
        </div>
      )}
    </div>
  );
}

export function ConnectedStage({ c, state }: { c: Controller; state: SessionState | undefined }) {
  const { t } = useI18n();
  const muted = state === "muted";
  const video = c.video?.streaming ? c.video : null;
  return (
    <section className="stage connected">
      {video && muted && (
        <LevelMeter bars={40} level={levelOf(c.audio)} bands={c.audio?.spectrumBands} active={false} title={t("desktop.metric.audioStatus")} />
      )}
      {!video && <AudioMonitorCard audio={c.audio} muted={muted} />}
      {video && <PreviewPanel c={c} video={video} muted={muted} />}
      <div className="session-buttons">
        <button className="ghost" aria-pressed={muted} disabled={c.actionPending} onClick={() => void c.onToggleMute()} data-testid="mute">
          {t(muted ? "common.unmute" : "common.mute")}
        </button>
        <button className="danger" disabled={c.actionPending} onClick={() => void c.onDisconnect()} data-testid="disconnect">
          {t("common.disconnect")}
        </button>
      </div>
    </section>
  );
}
