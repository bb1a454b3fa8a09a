// Scanning the desktop's QR code with the rear camera; the scanner library loads on demand.
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { Modal, ModalClose } from "../components/Modal";

type Phase = "permission" | "waiting" | "active" | "detected";

export function QrScannerSheet({ onClose, onScanned }: { onClose: () => void; onScanned: (text: string) => void }) {
  const { t } = useI18n();
  const [phase, setPhase] = useState<Phase>("permission");
  const taken = useRef(false);
  const scanner = useRef<{ stop: () => Promise<void>; isScanning: boolean } | null>(null);

  const askCamera = async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: "environment" } } });
      stream.getTracks().forEach((track) => track.stop());
      setPhase("waiting");
    } catch {
      setPhase("permission");
    }
  };

  useEffect(() => {
    if (phase !== "waiting") return;
    let cancelled = false;
    (async () => {
      try {
        const { Html5Qrcode } = await import("html5-qrcode");
        if (cancelled) return;
        const instance = new Html5Qrcode("qr-reader", false);
        scanner.current = instance;
        await instance.start(
          { facingMode: "environment" },
          { fps: 10, qrbox: { width: 220, height: 220 } },
          (text) => {
            if (taken.current) return; // only the first decoded text counts
            taken.current = true;
            setPhase("detected");
            void instance.stop().catch(() => {});
            onClose();
            onScanned(text);
          },
          () => {},
        );
        if (!cancelled) setPhase("active");
      } catch {
        if (!cancelled) setPhase("permission");
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [phase === "waiting"]);

  useEffect(
    () => () => {
      const s = scanner.current;
      if (s?.isScanning) void s.stop().catch(() => {});
    },
    [],
  );

  const status =
    phase === "detected" ? "mobile.home.scanCamera.detected" : phase === "active" ? "mobile.home.scanCamera.active" : "mobile.home.scanCamera.waiting";
  return (
    <Modal label={t("mobile.home.scanSheet.title")} sheet>
      <ModalClose label={t("mobile.home.scanSheet.close")} title={t("mobile.home.scanSheet.close")} onClose={onClose} />
      <h3>{t("mobile.home.scanSheet.title")}</h3>
      <p className="muted">{t("mobile.home.scanSheet.body")}</p>
      {phase === "permission" ? (
        <div className="card">
          <strong>{t("mobile.home.scanCamera.permissionTitle")}</strong>
          <p className="muted">{t("mobile.home.scanCamera.permissionBody")}</p>
          <button className="primary" onClick={() => void askCamera()}>
            {t("mobile.home.scanCamera.permissionAction")}
          </button>
        </div>
      ) : (
        <>
          <div id="qr-reader" className="qr-reader" />
          <p className="scan-status">{t(status)}</p>
          <ul className="tips muted">
            <li>{t("mobile.home.scanSheet.tipPrimary")}</li>
            <li>{t("mobile.home.scanSheet.tipSecondary")}</li>
          </ul>
        </>
      )}
    </Modal>
  );
}
