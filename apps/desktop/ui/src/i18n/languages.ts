// The ten interface languages, tag normalisation, the automatic choice and key lookup: pure
// functions, so that the rules are tested without a page.
import type { Catalog, LanguageCode } from "./types";
import { en } from "./catalog/en";
import { zhCN } from "./catalog/zh-CN";
import { zhTW } from "./catalog/zh-TW";
import { es } from "./catalog/es";
import { ptBR } from "./catalog/pt-BR";
import { fr } from "./catalog/fr";
import { de } from "./catalog/de";
import { ja } from "./catalog/ja";
import { ko } from "./catalog/ko";
import { ru } from "./catalog/ru";
import { errorsEn } from "./errors/en";
import { errorsZhCN } from "./errors/zh-CN";
import { errorsZhTW } from "./errors/zh-TW";
import { errorsEs } from "./errors/es";
import { errorsPtBR } from "./errors/pt-BR";
import { errorsFr } from "./errors/fr";
import { errorsDe } from "./errors/de";
import { errorsJa } from "./errors/ja";
import { errorsKo } from "./errors/ko";
import { errorsRu } from "./errors/ru";

export const LANGUAGES: ReadonlyArray<{ code: LanguageCode; label: string }> = [
  { code: "en", label: "English" },
  { code: "zh-CN", label: "简体中文" },
  { code: "zh-TW", label: "繁體中文" },
  { code: "es", label: "Español" },
  { code: "pt-BR", label: "Português (Brasil)" },
  { code: "fr", label: "Français" },
  { code: "de", label: "Deutsch" },
  { code: "ja", label: "日本語" },
  { code: "ko", label: "한국어" },
  { code: "ru", label: "Русский" },
];

export const LOCALE_STORAGE_KEY = "voxtrel.locale";

export const TRANSLATIONS: Record<LanguageCode, Catalog> = {
  en,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  es,
  "pt-BR": ptBR,
  fr,
  de,
  ja,
  ko,
  ru,
};

// The texts for the back end's error codes ("error.<code>", src/i18n/errors), per language.
export const ERROR_CATALOGS: Record<LanguageCode, Catalog> = {
  en: errorsEn,
  "zh-CN": errorsZhCN,
  "zh-TW": errorsZhTW,
  es: errorsEs,
  "pt-BR": errorsPtBR,
  fr: errorsFr,
  de: errorsDe,
  ja: errorsJa,
  ko: errorsKo,
  ru: errorsRu,
};

// Each language's own catalogue over the English one: English shows only for a key that a
// language does not have yet (the catalogue test fails for such a key).
export const CATALOGS = Object.fromEntries(
  LANGUAGES.map(({ code }) => [code, { ...en, ...errorsEn, ...TRANSLATIONS[code], ...ERROR_CATALOGS[code] }]),
) as Record<LanguageCode, Catalog>;

export function normalizeTag(tag: string): LanguageCode {
  const t = tag.trim().toLowerCase().replace(/_/g, "-");
  if (t.includes("hant") || t.startsWith("zh-tw") || t.startsWith("zh-hk") || t.startsWith("zh-mo"))
    return "zh-TW";
  if (t.startsWith("zh")) return "zh-CN";
  if (t.startsWith("pt")) return "pt-BR";
  for (const code of ["ja", "ko", "es", "fr", "de", "ru"] as const) {
    if (t.startsWith(code)) return code;
  }
  return "en";
}

// The first candidate decides: the system's preferred languages, then the browser's.
export function chooseAutoLanguage(system: readonly string[], browser: readonly string[]): LanguageCode {
  const first = [...system, ...browser].find((tag) => typeof tag === "string");
  return first === undefined ? "en" : normalizeTag(first);
}

// "auto" (or blank) stays "auto"; anything else becomes one of the ten codes.
export function normalizePreference(value: string | null | undefined): "auto" | LanguageCode {
  if (value == null || value.trim() === "" || value.trim() === "auto") return "auto";
  return normalizeTag(value);
}

export function fillPlaceholders(text: string, values?: Record<string, string | number>): string {
  return text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => {
    const value = values?.[name];
    return value === undefined || value === null ? "" : String(value);
  });
}

export function lookup(
  catalogs: Record<string, Catalog>,
  language: string,
  key: string,
  values?: Record<string, string | number>,
): string {
  const text = catalogs[language]?.[key] ?? catalogs.en?.[key] ?? key;
  return fillPlaceholders(text, values);
}
