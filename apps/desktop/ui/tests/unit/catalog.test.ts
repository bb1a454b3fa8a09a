// The message catalogue as data: completeness per language, the texts fixed for English and
// Chinese, placeholders, the fallback chain and the choice of language.
import { describe, expect, it } from "vitest";
import { en } from "../../src/i18n/catalog/en";
import {
  CATALOGS,
  LANGUAGES,
  TRANSLATIONS,
  chooseAutoLanguage,
  lookup,
  normalizePreference,
  normalizeTag,
} from "../../src/i18n/languages";
import { SAME_AS_ENGLISH, mayEqualEnglish } from "../../src/i18n/sameAsEnglish";
import type { LanguageCode } from "../../src/i18n/types";

const englishKeys = Object.keys(en);
const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
const lineBreaks = (text: string) => text.split("\n").length - 1;
const others = LANGUAGES.map((l) => l.code).filter((code) => code !== "en");

describe("completeness", () => {
  it.each(others)("%s has a text of its own for every English key, and no other keys", (lang) => {
    const t = TRANSLATIONS[lang];
    expect(englishKeys.filter((k) => !(k in t)), "missing").toEqual([]);
    expect(Object.keys(t).filter((k) => !(k in en)), "not in English").toEqual([]);
    expect(englishKeys.filter((k) => t[k] === en[k] && !mayEqualEnglish(lang, en[k])), "left in English").toEqual([]);
  });
  it("each language shows its own texts, the consent and the policy included", () => {
    for (const lang of others) {
      for (const [key, text] of Object.entries(TRANSLATIONS[lang])) expect(CATALOGS[lang][key], `${lang} ${key}`).toBe(text);
    }
  });
  it("no text is blank, and every translation keeps the English placeholders and line breaks", () => {
    for (const [lang, t] of Object.entries(TRANSLATIONS)) {
      for (const [key, text] of Object.entries(t)) {
        expect(text.trim(), `${lang} ${key}`).not.toBe("");
        expect(placeholders(text), `${lang} ${key}`).toEqual(placeholders(en[key]));
        expect(lineBreaks(text), `${lang} ${key}`).toBe(lineBreaks(en[key]));
      }
    }
  });
});

describe("texts that may equal the English ones", () => {
  it.each([
    ["ja", "BlackHole 2ch", true],
    ["ja", "{{detail}}", true],
    ["ko", "Voxtrel Microphone", true],
    ["ru", "Wi-Fi", true],
    ["de", "Feedback", true],
    ["ja", "Feedback", false],
    ["ja", "Feedback and requests", false],
    ["ja", "Use Voxtrel in any app", false],
    ["de", "Voxtrel Mobile", false],
    ["fr", "Open @voxtrel", false],
    ["es", "Connected · {{ip}}", false],
  ] as const)("%s %j: %s", (lang, text, allowed) => expect(mayEqualEnglish(lang, text)).toBe(allowed));

  it("each listed word is an English text that its languages use as it is", () => {
    for (const { text, languages } of SAME_AS_ENGLISH) {
      const keys = englishKeys.filter((k) => en[k] === text);
      expect(keys, text).not.toEqual([]);
      for (const lang of languages as readonly LanguageCode[])
        expect(keys.some((k) => TRANSLATIONS[lang][k] === text), `${lang} ${text}`).toBe(true);
    }
  });
});

describe("fixed texts", () => {
  it.each([
    ["desktop.status.waiting", "Waiting for connection"],
    ["desktop.qr.lanIpUnavailable", "LAN IP unavailable"],
    ["desktop.inputGain.desc", "Boost the incoming phone audio before playback and virtual output. Current: {{percent}}%."],
    ["mobile.home.searchDevices", "Search Devices"],
    ["mobile.desktopHelp.body", "1. Install and open Voxtrel on your computer.\n2. Connect your phone and computer to the same Wi-Fi.\n3. Return here and tap Search Devices."],
    ["common.notMounted", "VB-CABLE (CABLE Input) is not detected, so the formal virtual microphone loop is not ready yet."],
  ])("English %s", (key, text) => expect(en[key]).toBe(text));

  it.each([
    ["session.status.idle", "待连接", "待連接"],
    ["session.status.discovering", "搜索中", "搜尋中"],
    ["session.status.connecting", "连接中", "連接中"],
    ["session.status.reconnecting", "重连中", "重連中"],
    ["session.status.connected", "已连接", "已連接"],
    ["session.status.muted", "已静音", "靜音中"],
    ["session.status.error", "异常", "錯誤"],
    ["common.connect", "连接", "連接"],
    ["common.disconnect", "断开连接", "斷開連接"],
    ["common.mute", "静音", "靜音"],
    ["common.unmute", "取消静音", "取消靜音"],
    ["common.close", "关闭", "關閉"],
    ["common.enterPairingCode", "输入配对码", "輸入配對碼"],
    ["common.languageSettings", "语言设置", "語言設定"],
    ["language.auto", "系统默认", "系統預設"],
    ["desktop.status.waiting", "等待连接", "等待连接"],
    ["desktop.qr.lanIpUnavailable", "局域网 IP 不可用", "局域网 IP 不可用"],
    ["desktop.startup.title", "正在准备 Voxtrel", "正在準備 Voxtrel"],
    ["desktop.download.title", "获取 Voxtrel", "获取 Voxtrel"],
    ["desktop.guide.title", "在任意应用中使用 Voxtrel", "在任何應用程式中使用 Voxtrel"],
    ["desktop.driver.missingMacos", "未检测到 BlackHole 2ch。可一键安装音频驱动，完成后在会议软件中选择 BlackHole 2ch。", "未檢測到 BlackHole 2ch。可一鍵安裝音訊驅動，完成後在會議軟體中選擇 BlackHole 2ch。"],
    ["common.notMounted", "未检测到 VB-CABLE（CABLE Input），当前无法形成正式虚拟麦克闭环", "未檢測到 VB-CABLE（CABLE Input），目前無法形成正式虛擬麥克閉環"],
    ["desktop.update.available", "发现新版本", "發現新版本"],
    ["desktop.update.openDownloadLinux", "打开下载页面", "開啟下載頁面"],
    ["desktop.update.later", "稍后更新", "稍後更新"],
    ["mobile.home.title", "Voxtrel 手机端", "Voxtrel 手機端"],
    ["mobile.home.searchDevices", "搜索设备", "搜尋設備"],
    ["mobile.title.searching", "正在搜索电脑", "正在搜尋電腦"],
    ["mobile.title.connected", "已连接到电脑", "已連接到電腦"],
    ["mobile.title.disconnected", "暂未连接到电脑", "暫未連接到電腦"],
    ["mobile.privacy.accept", "同意并继续", "同意並繼續"],
    ["mobile.privacy.decline", "暂不使用", "暫不使用"],
  ])("Chinese %s", (key, simplified, traditional) => {
    expect(CATALOGS["zh-CN"][key]).toBe(simplified);
    expect(CATALOGS["zh-TW"][key]).toBe(traditional);
  });

  it("the ten languages in picker order", () => {
    expect(LANGUAGES.map((l) => `${l.code}:${l.label}`)).toEqual([
      "en:English", "zh-CN:简体中文", "zh-TW:繁體中文", "es:Español", "pt-BR:Português (Brasil)",
      "fr:Français", "de:Deutsch", "ja:日本語", "ko:한국어", "ru:Русский",
    ]);
  });
});

describe("lookup", () => {
  const catalogs = { en: { "a.b": "Hello {{name}}", "only.en": "English only" }, ko: { "a.b": "안녕 {{name}}" } };
  it("fills placeholders, and removes those without a value", () => {
    expect(lookup(catalogs, "ko", "a.b", { name: "Mina" })).toBe("안녕 Mina");
    expect(lookup(catalogs, "ko", "a.b")).toBe("안녕 ");
    expect(lookup(CATALOGS, "en", "desktop.update.version")).toBe("Version: ");
  });
  it("falls back to English, then to the key", () => {
    expect(lookup(catalogs, "ko", "only.en")).toBe("English only");
    expect(lookup(catalogs, "ko", "nowhere.key")).toBe("nowhere.key");
  });
});

describe("language choice", () => {
  it.each([
    ["zh-Hant-TW", "zh-TW"], ["zh_TW", "zh-TW"], ["zh-HK", "zh-TW"], ["zh-mo", "zh-TW"], ["ZH-hant", "zh-TW"],
    ["zh-Hans-CN", "zh-CN"], ["zh", "zh-CN"], ["pt", "pt-BR"], ["pt-PT", "pt-BR"], ["ja-JP", "ja"],
    ["ko", "ko"], ["es-419", "es"], ["fr-CA", "fr"], ["de-AT", "de"], ["ru-RU", "ru"], [" en-GB ", "en"],
    ["nl-NL", "en"], ["", "en"],
  ])("tag %j is %s", (tag, code) => expect(normalizeTag(tag)).toBe(code));

  it("the first candidate decides: system languages first, then the browser's", () => {
    expect(chooseAutoLanguage(["zh-Hant-TW", "en-US"], ["de"])).toBe("zh-TW");
    expect(chooseAutoLanguage(["pt", "en"], [])).toBe("pt-BR");
    expect(chooseAutoLanguage(["nl-NL"], ["de"])).toBe("en");
    expect(chooseAutoLanguage([], ["ja-JP", "en"])).toBe("ja");
    expect(chooseAutoLanguage([], [])).toBe("en");
  });

  it("a preference is auto when blank, else one of the ten codes", () => {
    expect(normalizePreference(null)).toBe("auto");
    expect(normalizePreference("  ")).toBe("auto");
    expect(normalizePreference("auto")).toBe("auto");
    expect(normalizePreference("ja")).toBe("ja");
    expect(normalizePreference("zh_hk")).toBe("zh-TW");
  });
});
