// Wi-Fi and local-network chips, and the list of what needs attention before connecting.
import { useState } from "react";
import { invoke } from "../api/bridge";
import { useI18n } from "../i18n/I18nProvider";
import { renderMessage } from "../i18n/message";
import { localNetworkText, wifiText } from "./phoneScreenRules";
import type { EnvironmentReport, Issue } from "./phoneScreenRules";

export function SetupBanner(props: {
  report: EnvironmentReport;
  checking: boolean;
  check: () => Promise<void>;
  gate: (action: () => void) => void;
  onRequestPermissions: () => Promise<boolean>;
}) {
  const { t } = useI18n();
  const { report, checking } = props;
  const lnIssue = report.issues.includes("localNetwork");
  const [expanded, setExpanded] = useState(lnIssue);
  const wifi = renderMessage(t, wifiText(report));
  const ln = t(localNetworkText(report));
  const probe = () =>
    props.gate(() => void invoke("probe_mobile_local_network").catch(() => {}).finally(() => void props.check()));
  const openSettings = () => void invoke("open_app_settings").catch(() => void props.check());
  const askMic = () =>
    props.gate(async () => {
      try {
        const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
        stream.getTracks().forEach((track) => track.stop());
      } catch {
        await props.onRequestPermissions();
      }
      await props.check();
    });
  const recheck = () => void props.check();
  const label = (key: string) => (checking ? t("mobile.setup.checking") : t(key));
  const settingsCodes = [null, "local_network_denied", "send_failed", "probe_failed"];

  const actions: Record<Issue, { key: string; run: () => void }[]> = {
    microphone: [{ key: "mobile.permissions.requestAccess", run: askMic }],
    wifi: [{ key: "mobile.setup.recheck", run: recheck }],
    localNetwork: [
      { key: "mobile.setup.localNetwork.action", run: probe },
      { key: "mobile.setup.localNetwork.openSettings", run: openSettings },
    ],
    devServer: [{ key: "mobile.setup.recheck", run: recheck }],
  };
  const details: Record<Issue, { title: string; text: string; hint?: string }> = {
    microphone: { title: t("mobile.setup.microphone.title"), text: t("mobile.setup.microphone.body") },
    wifi: { title: t("mobile.setup.wifi.title"), text: wifi },
    localNetwork: { title: t("mobile.setup.localNetwork.title"), text: ln, hint: t("mobile.setup.localNetwork.settingsHint") },
    devServer: { title: t("mobile.setup.devServer.title"), text: t("mobile.setup.devServer.body"), hint: t("mobile.setup.devServer.hint") },
  };
  const chip = (ok: boolean, labelKey: string, text: string, onClick?: () => void) => (
    <button className={`env-chip ${ok ? "ok" : "bad"}`} disabled={ok || !onClick} onClick={onClick}>
      <strong>{t(labelKey)}</strong>
      <span>{checking ? t("mobile.setup.checking") : text}</span>
    </button>
  );
  const first = report.issues[0];
  return (
    <section className="setup-banner" data-testid="setup-banner">
      <div className="env-chips">
        {chip(!report.issues.includes("wifi"), "mobile.env.wifi.label", wifi)}
        {chip(!lnIssue, "mobile.env.localNetwork.label", ln, probe)}
      </div>
      {report.issues.length === 0 ? (
        <p className="muted small">{t("mobile.setup.allGood")}</p>
      ) : (
        <div className="setup-strip">
          <button className="strip-head" onClick={() => setExpanded((v) => !v)}>
            <strong>{t(lnIssue ? "mobile.setup.localNetwork.title" : "mobile.setup.title")}</strong>
            <span className="muted">
              {lnIssue ? ln : report.issues.length > 1 ? t("mobile.setup.moreIssues", { count: report.issues.length }) : t("mobile.setup.subtitle")}
            </span>
          </button>
          <div className="strip-buttons">
            {lnIssue ? (
              <>
                <button className="primary small" disabled={checking} onClick={probe}>
                  {label("mobile.setup.localNetwork.action")}
                </button>
                {settingsCodes.includes(report.localNetworkIssue) && (
                  <button className="ghost small" disabled={checking} onClick={openSettings}>
                    {label("mobile.setup.localNetwork.openSettings")}
                  </button>
                )}
              </>
            ) : (
              first && (
                <button className="primary small" disabled={checking} onClick={actions[first][0].run}>
                  {label(actions[first][0].key)}
                </button>
              )
            )}
          </div>
          {expanded && (
            <ul className="issue-list">
              {report.issues.map((issue) => (
                <li key={issue}>
                  <strong>{details[issue].title}</strong>
                  <p>{details[issue].text}</p>
                  {details[issue].hint && <p className="muted small">{details[issue].hint}</p>}
                  <div className="strip-buttons">
                    {actions[issue].map((a) => (
                      <button key={a.key} className="ghost small" disabled={checking} onClick={a.run}>
                        {label(a.key)}
                      </button>
                    ))}
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}
