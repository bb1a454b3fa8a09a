// The catalogue texts for the back end's error codes against the one list of codes
// (apps/desktop/native/src/user_text/user_texts.json): every code has a text in every language,
// with exactly the template's values; Simplified Chinese shows the back end's text as it is.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { CATALOGS, ERROR_CATALOGS, LANGUAGES } from "../../src/i18n/languages";
import { ERROR_KEY_PREFIX, renderBackEndText } from "../../src/i18n/backEndText";
import { mayEqualEnglish } from "../../src/i18n/sameAsEnglish";
import type { LanguageCode } from "../../src/i18n/types";

const templates = JSON.parse(
  readFileSync(new URL("../../../native/src/user_text/user_texts.json", import.meta.url), "utf8"),
) as Record<string, string>;
const codes = Object.keys(templates);
const backEndPlaces = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
const cataloguePlaces = (text: string) => [...new Set([...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]))].sort();
const languages = LANGUAGES.map((l) => l.code);

describe("error catalogue", () => {
  it("the list is not empty and holds the codes the page relies on", () => {
    expect(codes.length).toBeGreaterThan(40);
    for (const code of ["unexpected", "unknown_command", "bad_arguments", "microphone_not_persisted", "audio_server_missing"])
      expect(codes).toContain(code);
  });

  it.each(languages)("%s has a text for exactly the codes, with the template's values", (lang) => {
    const catalogue = ERROR_CATALOGS[lang];
    const keys = Object.keys(catalogue);
    expect(keys.filter((k) => !k.startsWith(ERROR_KEY_PREFIX))).toEqual([]);
    expect(keys.map((k) => k.slice(ERROR_KEY_PREFIX.length)).sort()).toEqual([...codes].sort());
    for (const code of codes) {
      const text = catalogue[ERROR_KEY_PREFIX + code];
      expect(text.trim(), `${lang} ${code}`).not.toBe("");
      expect(cataloguePlaces(text), `${lang} ${code}`).toEqual(backEndPlaces(templates[code]));
      // Single braces would reach the user as they are.
      expect(text.replace(/\{\{\w+\}\}/g, ""), `${lang} ${code}`).not.toMatch(/[{}]/);
    }
  });

  it("every language but English translates its texts", () => {
    for (const lang of languages.filter((l) => l !== "en")) {
      const same = codes.filter((c) => {
        const english = ERROR_CATALOGS.en[ERROR_KEY_PREFIX + c];
        return ERROR_CATALOGS[lang][ERROR_KEY_PREFIX + c] === english && !mayEqualEnglish(lang, english);
      });
      expect(same, lang).toEqual([]);
    }
  });

  it("the texts are part of each language's catalogue", () => {
    for (const lang of languages) {
      for (const code of codes) expect(CATALOGS[lang][ERROR_KEY_PREFIX + code]).toBe(ERROR_CATALOGS[lang][ERROR_KEY_PREFIX + code]);
    }
  });
});

describe("renderBackEndText", () => {
  const notPersisted = {
    message: "Voxtrel Microphone 已创建，但无法写入音频服务配置（cannot write /x: Permission denied），它只在本次登录期间存在。",
    code: "microphone_not_persisted",
    params: { reason: "cannot write /x: Permission denied" },
  };

  it.each([
    ["zh-CN", notPersisted.message],
    ["de", "Voxtrel Microphone wurde erstellt, aber die Konfiguration des Audioservers konnte nicht geschrieben werden (cannot write /x: Permission denied). Es besteht nur bis zur nächsten Abmeldung."],
    ["zh-TW", "Voxtrel Microphone 已建立，但無法寫入音訊服務設定（cannot write /x: Permission denied），它只會在本次登入期間存在。"],
  ] as const)("%s", (lang, expected) => {
    expect(renderBackEndText(lang as LanguageCode, notPersisted)).toBe(expected);
  });

  it("numbers and missing values fill the places; unknown or absent codes show the text", () => {
    expect(renderBackEndText("en", { message: "x", code: "discovery_bind_failed", params: { port: 38217, error: "in use" } })).toBe(
      "LAN discovery could not start (UDP 38217): in use",
    );
    expect(renderBackEndText("fr", { message: "m", code: "qr_bad_port", params: {} })).toBe("Le port  du code QR n'est pas valide.");
    expect(renderBackEndText("ru", { message: "как есть", code: "no_such_code", params: {} })).toBe("как есть");
    expect(renderBackEndText("ja", { message: "as it is" })).toBe("as it is");
    expect(renderBackEndText("ko", { message: "peer words", code: "unexpected", params: { detail: "peer words" } })).toBe("peer words");
  });
});
