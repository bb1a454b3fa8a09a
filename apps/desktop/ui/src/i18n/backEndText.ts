// Texts of the back end (command errors, records' lastError / issue / message) as the user
// reads them: Simplified Chinese shows the back end's own text exactly; every other language
// shows its catalogue text for the text's code ("error.<code>", src/i18n/errors/<lang>.ts),
// filled with the text's values. A code without a catalogue text, or no code, shows the text.
import type { LanguageCode } from "./types";
import { CATALOGS, fillPlaceholders } from "./languages";

export interface BackEndText {
  message: string;
  code?: string | null;
  params?: Record<string, unknown> | null;
}

export const ERROR_KEY_PREFIX = "error.";

function valueText(value: unknown): string | number {
  if (typeof value === "string" || typeof value === "number") return value;
  return value === undefined || value === null ? "" : JSON.stringify(value);
}

export function renderBackEndText(language: LanguageCode, text: BackEndText): string {
  if (language === "zh-CN" || !text.code) return text.message;
  const template = CATALOGS[language]?.[ERROR_KEY_PREFIX + text.code];
  if (template === undefined) return text.message;
  const values: Record<string, string | number> = {};
  for (const [name, value] of Object.entries(text.params ?? {})) values[name] = valueText(value);
  return fillPlaceholders(template, values);
}

// The language the page shows now, for the places that turn a failure into a text outside a
// component (errorText in the controller). The provider sets it while it renders; until then
// back-end texts show as they are.
let current: LanguageCode | null = null;

export function setBackEndLanguage(language: LanguageCode): void {
  current = language;
}

export function backEndText(text: BackEndText): string {
  return current === null ? text.message : renderBackEndText(current, text);
}

// A record's text with its sibling code keys (`lastError` with `lastErrorCode` and
// `lastErrorParams`, …), or null when the text is null or blank.
export function recordText(
  message: string | null | undefined,
  code: string | null | undefined,
  params: Record<string, unknown> | null | undefined,
): BackEndText | null {
  if (!message || message.trim() === "") return null;
  return { message, code: code ?? null, params: params ?? null };
}
