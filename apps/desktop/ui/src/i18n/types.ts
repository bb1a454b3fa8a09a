export type Catalog = Record<string, string>;
export type LanguageCode = "en" | "zh-CN" | "zh-TW" | "es" | "pt-BR" | "fr" | "de" | "ja" | "ko" | "ru";
