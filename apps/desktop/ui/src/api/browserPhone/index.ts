// The browser phone back end with the browser's own parts, and the events that make a wanted
// session come back by itself (the page shown again, the network changed).
import { BrowserMedia } from "./media";
import { BrowserPhone } from "./session";
import type { SocketLike } from "./session";

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function createBrowserPhone(): BrowserPhone {
  const phone = new BrowserPhone({
    createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    location: window.location,
    replaceUrl: (url) => window.history.replaceState(window.history.state, "", url),
    storage: safeStorage(),
    userAgent: navigator.userAgent,
    media: new BrowserMedia(),
    openUrl: (url) => void window.open(url, "_blank", "noopener"),
  });
  const wake = () => phone.wake();
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") wake();
  });
  window.addEventListener("pageshow", wake);
  window.addEventListener("online", wake);
  const connection = (navigator as Navigator & { connection?: EventTarget }).connection;
  connection?.addEventListener?.("change", wake);
  return phone;
}
