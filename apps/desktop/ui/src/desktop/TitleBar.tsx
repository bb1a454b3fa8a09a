// The frameless window's own title bar: drag region with icon and name, and the window buttons
// (macOS: round buttons at the left; elsewhere, Linux included: line glyphs at the right). In a
// browser tab (browser mode) there is no window of ours to move, shrink or close: icon and name
// only.
import { inWindow } from "../api/bridge";
import { shell } from "../api/shell";
import { Icon } from "../components/Icon";
import { useI18n } from "../i18n/I18nProvider";
import type { Platform } from "../controller/statusRules";

export function TitleBar({ platform, maximized }: { platform: Platform; maximized: boolean }) {
  const { t } = useI18n();
  const act = (f: () => Promise<unknown>) => () => void f().catch((e) => console.warn("window action failed", e));
  const startDrag = (e: React.MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    e.preventDefault();
    void shell.startDrag().catch(() => {});
  };
  const noDrag = (e: React.MouseEvent) => e.stopPropagation();

  if (!inWindow()) {
    return (
      <header className={`titlebar ${platform === "macos" ? "mac" : ""}`}>
        <img className="app-icon" src="/app-icon-macos.svg" alt="" draggable={false} />
        <h1>Voxtrel</h1>
      </header>
    );
  }

  if (platform === "macos") {
    return (
      <header className="titlebar mac" onMouseDown={startDrag} onDoubleClick={(e) => e.preventDefault()}>
        <div className="mac-buttons" onMouseDown={noDrag}>
          <button className="mac-btn close" aria-label={t("desktop.window.close")} title={t("desktop.window.close")} onClick={act(shell.close)} />
          <button className="mac-btn min" aria-label={t("desktop.window.minimize")} title={t("desktop.window.minimize")} onClick={act(shell.minimize)} />
        </div>
        <img className="app-icon" src="/app-icon-macos.svg" alt="" draggable={false} />
        <h1>Voxtrel</h1>
      </header>
    );
  }
  return (
    <header className="titlebar" onMouseDown={startDrag} onDoubleClick={(e) => e.preventDefault()}>
      <img className="app-icon" src="/app-icon-macos.svg" alt="" draggable={false} />
      <h1>Voxtrel</h1>
      <div className="win-buttons" onMouseDown={noDrag}>
        <button className="win-btn" aria-label={t("desktop.window.minimize")} title={t("desktop.window.minimize")} onClick={act(shell.minimize)}>
          <Icon name="minimize" size={14} />
        </button>
        {platform === "linux" && (
          <button
            className="win-btn"
            aria-label={t(maximized ? "desktop.window.restore" : "desktop.window.maximize")}
            title={t(maximized ? "desktop.window.restore" : "desktop.window.maximize")}
            onClick={act(shell.toggleMaximize)}
          >
            <Icon name={maximized ? "restore" : "maximize"} size={13} />
          </button>
        )}
        <button className="win-btn close" aria-label={t("desktop.window.close")} title={t("desktop.window.close")} onClick={act(shell.close)}>
          <Icon name="close" size={14} />
        </button>
      </div>
    </header>
  );
}
