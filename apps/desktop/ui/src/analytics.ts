// Anonymous usage events ("app_started", then "app_heartbeat" every minute). They start only
// when a project token and an endpoint were configured at build time (VITE_POSTHOG_TOKEN,
// VITE_POSTHOG_HOST); by default neither is, and the page talks to no host but its back end.
// The phone's browser never sends them.
import { browserPhone, inShell } from "./api/bridge";
import { shell } from "./api/shell";
import type { AppOverview } from "./api/types";
import { TIMING } from "./controller/statusRules";

const token = import.meta.env.VITE_POSTHOG_TOKEN as string | undefined;
const endpoint = import.meta.env.VITE_POSTHOG_HOST as string | undefined;

let started = false;

export function analyticsConfigured(): boolean {
  return !!token && !!endpoint;
}

// "ios" counts only after the privacy consent; "android" sends nothing.
export function platformLabel(targetPlatform: string, privacyAccepted: boolean): string | null {
  if (targetPlatform === "ios") return privacyAccepted ? "ios-mobile" : null;
  if (targetPlatform === "macos" || targetPlatform === "windows" || targetPlatform === "linux")
    return `${targetPlatform}-desktop`;
  return null;
}

export async function startUsageEvents(overview: AppOverview | null, privacyAccepted: boolean): Promise<void> {
  // The phone's browser sends nothing but to its desktop, as its privacy notice says.
  if (started || !overview || !inShell() || browserPhone() !== null || !analyticsConfigured()) return;
  const platform = platformLabel(overview.targetPlatform, privacyAccepted);
  if (!platform) return;
  started = true;
  const app_version = await shell.appVersion().catch(() => "unknown");
  const { default: posthog } = await import("posthog-js");
  posthog.init(token!, {
    api_host: endpoint,
    autocapture: false,
    capture_pageview: false,
    persistence: "localStorage",
  });
  posthog.register({ platform, app_version });
  posthog.capture("app_started", { platform, app_version });
  setInterval(() => posthog.capture("app_heartbeat", { platform, app_version }), TIMING.heartbeatMs);
}
