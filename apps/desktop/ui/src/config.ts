// The maker's addresses. They are only ever opened by the user (through open_external_url); the
// page itself never contacts them. A build may override them.
const env = import.meta.env;
export const WEBSITE_URL: string = env.VITE_VOXTREL_WEBSITE || "https://voxtrel.app";
export const DOWNLOAD_URL: string = env.VITE_VOXTREL_DOWNLOAD || "https://voxtrel.app/download";
export const SUPPORT_EMAIL: string = env.VITE_VOXTREL_SUPPORT_EMAIL || "support@voxtrel.app";
export const TELEGRAM_HANDLE = "voxtrel";
export const TELEGRAM_URL = `https://t.me/${TELEGRAM_HANDLE}`;
export const FEEDBACK_MAILTO = `mailto:${SUPPORT_EMAIL}?subject=Voxtrel%20Feedback`;
