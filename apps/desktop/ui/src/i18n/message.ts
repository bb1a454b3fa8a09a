import type { Message } from "../controller/statusRules";
import type { Translate } from "./I18nProvider";
import { backEndText } from "./backEndText";

export function renderMessage(t: Translate, m: Message | null | undefined): string {
  if (!m) return "";
  if ("key" in m) return t(m.key, m.values);
  if ("backEnd" in m) return backEndText(m.backEnd);
  return m.text;
}
