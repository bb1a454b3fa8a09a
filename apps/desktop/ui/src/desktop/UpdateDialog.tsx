// A newer version: the dialog offers the download page (installing is the system package
// manager's job, the program installs nothing itself). A build without an update source checks
// nothing: the dialog then says that updates come from the package manager.
import { useState } from "react";
import { invoke } from "../api/bridge";
import { isNoUpdateSource } from "../api/shell";
import type { NoUpdateSource, UpdateInfo } from "../api/types";
import { Modal } from "../components/Modal";
import { DOWNLOAD_URL } from "../config";
import { errorText } from "../controller/statusRules";
import { useI18n } from "../i18n/I18nProvider";

export function UpdateDialog({ update, onLater }: { update: UpdateInfo | NoUpdateSource; onLater: () => void }) {
  if (isNoUpdateSource(update)) return <PackageManagerDialog onClose={onLater} />;
  return <NewVersionDialog update={update} onLater={onLater} />;
}

function PackageManagerDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Modal label={t("desktop.update.noSourceTitle")}>
      <h3>{t("desktop.update.noSourceTitle")}</h3>
      <p>{t("desktop.update.noSourceBody")}</p>
      <div className="banner-buttons">
        <button className="primary" onClick={onClose}>
          {t("common.gotIt")}
        </button>
      </div>
    </Modal>
  );
}

function NewVersionDialog({ update, onLater }: { update: UpdateInfo; onLater: () => void }) {
  const { t } = useI18n();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const act = async () => {
    setRunning(true);
    setError(null);
    try {
      await invoke("open_external_url", { url: update.url || DOWNLOAD_URL });
    } catch (err) {
      setError(errorText(err, String(err)));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal label={t("desktop.update.available")}>
      <h3>{t("desktop.update.available")}</h3>
      <p>{t("desktop.update.version", { version: update.version })}</p>
      {update.notes && <pre className="notes">{update.notes}</pre>}
      <p className="muted">{t("desktop.update.linuxHint")}</p>
      {error && <p className="error-text">{error}</p>}
      <div className="banner-buttons">
        <button className="ghost" disabled={running} onClick={onLater}>
          {t("desktop.update.later")}
        </button>
        <button className="primary" disabled={running} onClick={() => void act()}>
          {t("desktop.update.openDownloadLinux")}
        </button>
      </div>
    </Modal>
  );
}
