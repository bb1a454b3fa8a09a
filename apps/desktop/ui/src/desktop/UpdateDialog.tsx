// A newer version: on Linux the page offers the download page (installing is the system package
// manager's job); elsewhere the shell downloads, installs and restarts. A build without an update
// source checks nothing: the dialog then says that updates come from the package manager.
import { useState } from "react";
import { invoke } from "../api/bridge";
import { isNoUpdateSource } from "../api/shell";
import type { NoUpdateSource, UpdateInfo } from "../api/types";
import { Modal } from "../components/Modal";
import { DOWNLOAD_URL } from "../config";
import { errorText } from "../controller/rules";
import type { Platform } from "../controller/rules";
import { useI18n } from "../i18n/I18nProvider";

export function UpdateDialog({ update, platform, onLater }: { update: UpdateInfo | NoUpdateSource; platform: Platform; onLater: () => void }) {
  if (isNoUpdateSource(update)) return <PackageManagerDialog onClose={onLater} />;
  return <NewVersionDialog update={update} platform={platform} onLater={onLater} />;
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

function NewVersionDialog({ update, platform, onLater }: { update: UpdateInfo; platform: Platform; onLater: () => void }) {
  const { t } = useI18n();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const linux = platform === "linux";
  const act = async () => {
    setRunning(true);
    setError(null);
    try {
      if (linux) await invoke("open_external_url", { url: update.url || DOWNLOAD_URL });
      else await invoke("shell_install_update_and_restart"); // not offered by the Linux shell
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
      {linux && <p className="muted">{t("desktop.update.linuxHint")}</p>}
      {error && <p className="error-text">{error}</p>}
      <div className="banner-buttons">
        <button className="ghost" disabled={running} onClick={onLater}>
          {t("desktop.update.later")}
        </button>
        <button className="primary" disabled={running} onClick={() => void act()}>
          {linux
            ? t("desktop.update.openDownloadLinux")
            : t(running ? "desktop.update.downloading" : "desktop.update.installAndRestart")}
        </button>
      </div>
    </Modal>
  );
}
