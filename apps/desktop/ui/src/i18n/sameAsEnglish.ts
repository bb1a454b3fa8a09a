// When a language may show the English text itself. A translation equal to the English text is
// a text left untranslated, unless it is made only of names that every language writes as
// English does (with values and punctuation), or it is listed below for that language.
// The catalogue test and the page's browser test both judge by these rules.
import type { LanguageCode } from "./types";

// Products, devices, platforms and a standard, written as their makers write them.
export const KEPT_NAMES: readonly string[] = [
  "Voxtrel",
  "Voxtrel Microphone", // the virtual microphone as meeting apps list it
  "BlackHole 2ch",
  "CABLE Output",
  "Telegram",
  "WeChat",
  "Windows",
  "macOS",
  "Android",
  "iPhone",
  "Linux",
  "Wi-Fi",
];

// Words that a language spells as English does: its own word, not a text left untranslated.
export const SAME_AS_ENGLISH: ReadonlyArray<{ text: string; languages: readonly LanguageCode[]; why: string }> = [
  { text: "OK", languages: ["pt-BR", "fr", "de", "ja"], why: "written so in these languages' interfaces" },
  { text: "Error", languages: ["es"], why: "the Spanish word" },
  { text: "Standard", languages: ["fr", "de"], why: "the French and the German word" },
  { text: "Version: {{version}}", languages: ["de"], why: "the German word, with a value" },
  { text: "Live", languages: ["de"], why: "the German word for a live picture" },
  { text: "Offline", languages: ["de"], why: "the German word" },
  { text: "Feedback", languages: ["de"], why: "the German word" },
];

// Longest first, so that "Voxtrel Microphone" goes as a whole before "Voxtrel".
const NAMES_LONGEST_FIRST = [...KEPT_NAMES].sort((a, b) => b.length - a.length);

// Whether a text holds nothing to translate: names, placeholders, digits and punctuation only.
export function onlyNames(text: string): boolean {
  let rest = text.replace(/\{\{\w+\}\}/g, " ");
  for (const name of NAMES_LONGEST_FIRST) rest = rest.split(name).join(" ");
  return !/\p{L}/u.test(rest);
}

// Whether `language` may show the English text `english` as its own.
export function mayEqualEnglish(language: LanguageCode, english: string): boolean {
  return onlyNames(english) || SAME_AS_ENGLISH.some((s) => s.text === english && s.languages.includes(language));
}
