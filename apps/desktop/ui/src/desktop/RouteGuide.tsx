// How to use the phone's microphone and camera in other applications.
import { cameraReady } from "../controller/statusRules";
import type { Platform } from "../controller/statusRules";
import type { Controller } from "../controller/useController";
import { useI18n } from "../i18n/I18nProvider";
import { micDeviceKeys } from "./MicPick";

type CardState = "ready" | "setup" | "waiting";

export function RouteGuide({ c, platform }: { c: Controller; platform: Platform }) {
  const { t } = useI18n();
  const audioStreams = !!c.audio?.streaming;
  const audioState: CardState = audioStreams ? (c.audio?.virtualDriverReady ? "ready" : "setup") : "waiting";
  const videoStreams = !!c.video?.streaming;
  const videoState: CardState = videoStreams ? (platform === "windows" && cameraReady(c.camera) ? "ready" : "setup") : "waiting";
  const videoText =
    videoState === "setup" && platform === "linux" ? "desktop.guide.videoAction.setupLinux" : `desktop.guide.videoAction.${videoState}`;
  const cards = [
    { title: "desktop.guide.audioTitle", state: audioState, text: `desktop.guide.audioAction.${audioState}`, device: micDeviceKeys(platform).device },
    { title: "desktop.guide.videoTitle", state: videoState, text: videoText, device: "desktop.video.phoneCamera" },
  ];
  return (
    <section className="guide">
      <div className="guide-head">
        <span className="kicker">{t("desktop.guide.kicker")}</span>
        <h3>{t("desktop.guide.title")}</h3>
        <span className="kicker">{t("desktop.guide.context")}</span>
      </div>
      <div className="guide-cards">
        {cards.map((card) => (
          <div key={card.title} className={`guide-card ${card.state}`}>
            <div className="guide-card-head">
              <strong>{t(card.title)}</strong>
              <span className={`chip ${card.state === "ready" ? "ok" : card.state === "setup" ? "warn" : ""}`}>
                {t(`desktop.guide.status.${card.state}`)}
              </span>
            </div>
            <p className="muted">{t(card.text)}</p>
            {card.state === "ready" && <strong className="device">{t(card.device)}</strong>}
          </div>
        ))}
      </div>
    </section>
  );
}
