// The active language, shared by both screens: the stored preference, the automatic choice from
// the system's and the browser's languages, and `t`.
import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import type { ReactNode } from "react";
import { inShell, invoke } from "../api/bridge";
import type { LanguageCode } from "./types";
import { setBackEndLanguage } from "./backEndText";
import {
  CATALOGS,
  LANGUAGES,
  LOCALE_STORAGE_KEY,
  chooseAutoLanguage,
  lookup,
  normalizePreference,
} from "./languages";

export type Translate = (key: string, values?: Record<string, string | number>) => string;

interface I18nValue {
  language: LanguageCode;
  preference: "auto" | LanguageCode;
  setLocale: (preference: string) => void;
  languages: typeof LANGUAGES;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

function browserLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

function storedPreference(): "auto" | LanguageCode {
  try {
    return normalizePreference(localStorage.getItem(LOCALE_STORAGE_KEY));
  } catch {
    return "auto";
  }
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [preference, setPreference] = useState(storedPreference);
  const [systemLanguages, setSystemLanguages] = useState<string[]>([]);
  const [browser, setBrowser] = useState(browserLanguages);

  useEffect(() => {
    if (!inShell()) return;
    invoke("system_preferred_languages")
      .then((list) => {
        if (Array.isArray(list) && list.length > 0) setSystemLanguages(list);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    const onChange = () => setBrowser(browserLanguages());
    window.addEventListener("languagechange", onChange);
    return () => window.removeEventListener("languagechange", onChange);
  }, []);

  const language: LanguageCode =
    preference === "auto" ? chooseAutoLanguage(systemLanguages, browser) : preference;
  // Failures turned into texts outside a component (the controller's errorText) follow the
  // language shown now.
  setBackEndLanguage(language);

  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const setLocale = useCallback((value: string) => {
    const next = normalizePreference(value);
    try {
      localStorage.setItem(LOCALE_STORAGE_KEY, next);
    } catch {
      /* storage off: the choice lasts for this page */
    }
    setPreference(next);
  }, []);

  const t = useCallback<Translate>((key, values) => lookup(CATALOGS, language, key, values), [language]);

  const value = useMemo(
    () => ({ language, preference, setLocale, languages: LANGUAGES, t }),
    [language, preference, setLocale, t],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n outside I18nProvider");
  return value;
}
