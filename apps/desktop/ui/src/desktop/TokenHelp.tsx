// Browser mode's page without its key. The page reaches the back end only with the token of the
// address `voxtrel_desktop --serve` prints; opened without it (a bookmark, a typed address) or
// with a stale one (the program started again since), every command would fail and the start-up
// list would wait for ever. Instead the page says at once how to get the right address.
import { useEffect, useState } from "react";
import { CommandError, inShell, inWindow, invoke } from "../api/bridge";
import { useI18n } from "../i18n/I18nProvider";

// "checking": a token is there, its first answer is still on the way.
export type BackendAccess = "granted" | "checking" | "missing" | "refused";

function firstAccess(): BackendAccess {
  // The window's handler and the phone page (https) carry no token.
  if (inWindow() || window.location.protocol === "https:") return "granted";
  return inShell() ? "checking" : "missing";
}

// Whether this page may call the back end. A page with a token asks the shell for its version
// once (answered at once, never behind another command): 401 means the token is not this run's.
export function useBackendAccess(): BackendAccess {
  const [access, setAccess] = useState<BackendAccess>(firstAccess);
  useEffect(() => {
    if (access !== "checking") return;
    let live = true;
    invoke("shell_app_version").then(
      () => live && setAccess("granted"),
      // Any other failure is the screens' to show: the token itself was taken.
      (err) => live && setAccess(err instanceof CommandError && err.status === 401 ? "refused" : "granted"),
    );
    return () => {
      live = false;
    };
  }, [access]);
  return access;
}

export function TokenHelp({ access }: { access: "missing" | "refused" }) {
  const { t } = useI18n();
  return (
    <div className="desktop-card token-card">
      <section className="token-help" role="alert" data-testid="token-help">
        <h2>{t(access === "missing" ? "desktop.startup.tokenMissingTitle" : "desktop.startup.tokenRefusedTitle")}</h2>
        <p>{t(access === "missing" ? "desktop.startup.tokenMissingBody" : "desktop.startup.tokenRefusedBody")}</p>
        <code className="command selectable">voxtrel_desktop --serve</code>
        <p>{t("desktop.startup.tokenPrints")}</p>
        <code className="command selectable">Voxtrel is serving on http://127.0.0.1:38221/#token=…</code>
      </section>
    </div>
  );
}
