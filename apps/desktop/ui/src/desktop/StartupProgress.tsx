import type { StartupStep } from "../controller/statusRules";
import { useI18n } from "../i18n/I18nProvider";

export function StartupProgress({ steps }: { steps: StartupStep[] }) {
  const { t } = useI18n();
  const active = steps.find((s) => s.state === "active");
  if (!active) return null;
  return (
    <section className="startup" aria-live="polite">
      <div className="spinner" />
      <div>
        <h2>{t("desktop.startup.title")}</h2>
        <p className="muted">{t(active.detailKey)}</p>
        <ul className="steps">
          {steps.map((s) => (
            <li key={s.key} className={s.state}>
              <span className="mark">{s.state === "complete" ? "✓" : s.state === "active" ? "•" : ""}</span>
              {t(s.key)}
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}
