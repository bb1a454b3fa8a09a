// The page's text in one language as Chromium holds it: every text node and every attribute a
// user meets (tooltip, accessible name, image text, placeholder). A text that is an English
// catalogue text (src/i18n/catalog/en.ts, src/i18n/errors/en.ts; a text with values matches
// its template) is a text left in English, unless the language may share it
// (src/i18n/sameAsEnglish.ts: names such as Voxtrel or BlackHole 2ch, a few words such as "OK")
// or the back end sends it in English by design (below).
import { fileURLToPath } from "node:url";
import { runnerImport } from "vite";

const load = async (path) =>
  (await runnerImport(fileURLToPath(new URL(path, import.meta.url)), { configFile: false, logLevel: "silent" })).module;
// CATALOGS.en: the English texts and the English texts of the back end's error codes.
const [{ CATALOGS }, { mayEqualEnglish }] = await Promise.all([
  load("../../src/i18n/languages.ts"),
  load("../../src/i18n/sameAsEnglish.ts"),
]);

// The back end's own English texts (apps/desktop/native): the pairing refusals its ErrorPayload
// carries, and the virtual-driver issue texts of the audio status. A page may show them as
// they come in every language.
export const BACK_END_ENGLISH = [
  /^The pairing code is invalid or expired\.$/,
  /^Pairing was rejected by peer\.$/,
  /^Another phone is waiting for the desktop's answer\.$/,
  /^Voxtrel Microphone was not detected\. Create it with one click, then choose Voxtrel Microphone as the microphone in your meeting app\.$/,
  /^Current output device `.*` is not Voxtrel Virtual Microphone\. It can be used for playback only and cannot form the formal virtual microphone loop\.$/,
];

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// A text with values as a pattern: each {{name}} stands for any text.
const pattern = (template) =>
  new RegExp(`^${template.trim().split(/\{\{\w+\}\}/).map(escape).join("[\\s\\S]*?")}$`);

// The English texts `language` may not show, each with its key.
function englishTexts(language) {
  const exact = new Map();
  const templates = [];
  for (const [key, text] of Object.entries(CATALOGS.en)) {
    if (mayEqualEnglish(language, text)) continue;
    if (/\{\{\w+\}\}/.test(text)) templates.push({ key, re: pattern(text) });
    else exact.set(text.trim(), key);
  }
  return (text) => exact.get(text) ?? templates.find((t) => t.re.test(text))?.key ?? null;
}

// Every text of the document (hidden ones too: a banner's folded panel is text a user opens),
// with where it sits.
export async function pageTexts(page) {
  return page.evaluate(() => {
    const where = (el) => {
      const id = el.closest("[data-testid]")?.getAttribute("data-testid");
      const cls = typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
      return `${el.tagName.toLowerCase()}${cls}${id ? ` in [${id}]` : ""}`;
    };
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      const text = node.nodeValue.trim();
      if (el && text && !el.closest("script, style, noscript")) out.push({ text, where: where(el) });
    }
    for (const attr of ["title", "aria-label", "alt", "placeholder"]) {
      for (const el of document.body.querySelectorAll(`[${attr}]`)) {
        const text = el.getAttribute(attr).trim();
        if (text) out.push({ text, where: `${where(el)} @${attr}` });
      }
    }
    return out;
  });
}

// What is wrong with the page's text in `language` now, as lines to report: each text left in
// English, and each of `shown` (keys of texts without values) whose text in `language` the page
// does not hold, so that a screen that did not come up cannot pass as translated.
export async function languageFaults(page, language, shown = []) {
  const englishKey = englishTexts(language);
  const texts = await pageTexts(page);
  const faults = [];
  for (const { text, where } of texts) {
    if (BACK_END_ENGLISH.some((re) => re.test(text))) continue;
    const key = englishKey(text);
    if (key) faults.push(`${where}: "${text}" (${key})`);
  }
  for (const key of shown) {
    const own = CATALOGS[language][key].trim();
    if (!texts.some(({ text }) => text === own)) faults.push(`no "${own}" (${key})`);
  }
  return [...new Set(faults)];
}
