import type { Message } from "../controller/rules";
import type { Translate } from "./I18nProvider";

export function renderMessage(t: Translate, m: Message | null | undefined): string {
  if (!m) return "";
  return "key" in m ? t(m.key, m.values) : m.text;
}
