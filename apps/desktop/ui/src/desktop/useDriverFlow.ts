// The virtual microphone flow of the desktop screen: one-click installation, rechecks (by hand,
// and automatically while waiting for the device), and the pending result of an earlier install.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../api/bridge";
import type { DriverInstallResult } from "../api/types";
import type { Controller } from "../controller/useController";
import { failureMessage } from "../controller/statusRules";
import type { Message, Platform } from "../controller/statusRules";

// "not_persisted": the one-click install made the microphone for this log-in only (the audio
// server's configuration could not be written); the banner keeps saying so while it is ready.
export type DriverState = "idle" | "installing" | "waiting_ready" | "failed" | "not_persisted";
export const RECHECK_DELAYS_MS = [1000, 2000, 4000, 8000, 16000];
const DISMISS_KEY = "driver_warning_dismissed";

// Catalogue keys whose wording differs on Linux (the device is "Voxtrel Microphone").
export function driverKey(base: string, platform: Platform): string {
  const linux: Record<string, string> = {
    "desktop.driver.installSuccess": "desktop.driver.installSuccessLinux",
    "desktop.driver.installPending": "desktop.driver.installPendingLinux",
    "desktop.driver.waitingReady": "desktop.driver.waitingReadyLinux",
    "desktop.driver.waitingReadyShort": "desktop.driver.waitingReadyShortLinux",
    "desktop.driver.recheckFailed": "desktop.driver.recheckFailedLinux",
    "desktop.driver.installFailed": "desktop.driver.installFailedLinux",
  };
  return platform === "linux" ? (linux[base] ?? base) : base;
}

function readDismissed(): boolean {
  try {
    return sessionStorage.getItem(DISMISS_KEY) === "true";
  } catch {
    return false;
  }
}

export function useDriverFlow(c: Controller, platform: Platform) {
  const [state, setStateValue] = useState<DriverState>("idle");
  const stateRef = useRef<DriverState>("idle");
  const [message, setMessage] = useState<Message | null>(null);
  const [installing, setInstalling] = useState(false);
  const [rechecking, setRechecking] = useState(false);
  const [dismissed, setDismissedState] = useState(readDismissed);
  const timers = useRef<number[]>([]);
  const k = (base: string) => driverKey(base, platform);
  const txt = (s: string | null | undefined): Message | null => (s ? { text: s } : null);
  // An install result's text with its code when it has one.
  const resultText = (result: DriverInstallResult): Message | null =>
    !result.message
      ? null
      : result.messageCode
        ? { backEnd: { message: result.message, code: result.messageCode, params: result.messageParams ?? null } }
        : { text: result.message };

  const setState = (s: DriverState) => {
    stateRef.current = s;
    setStateValue(s);
  };
  const setDismissed = (value: boolean) => {
    setDismissedState(value);
    try {
      if (value) sessionStorage.setItem(DISMISS_KEY, "true");
      else sessionStorage.removeItem(DISMISS_KEY);
    } catch {
      /* the flag still lives in the page */
    }
  };
  const cancelRechecks = () => {
    timers.current.forEach((id) => clearTimeout(id));
    timers.current = [];
  };

  const refresh = async () => {
    const status = await invoke("refresh_virtual_driver_binding");
    c.setAudio(status);
    return status;
  };

  const install = useCallback(
    async (initial?: Message) => {
      cancelRechecks();
      setInstalling(true);
      setState("installing");
      setMessage(initial ?? { key: "desktop.driver.installingPleaseWait" });
      try {
        const result = await invoke("install_virtual_driver");
        const resultMessage = resultText(result);
        setMessage(resultMessage ?? { key: k("desktop.driver.installPending") });
        setDismissed(false);
        if (result.status === "installed_not_persisted") {
          // The devices exist now: no waiting, but the warning stays until it is closed.
          setState("not_persisted");
          await refresh();
          return;
        }
        setState(result.status === "failed" ? "failed" : result.needsRecheck ? "waiting_ready" : "idle");
        const status = await refresh();
        if (status.virtualDriverReady) {
          setState("idle");
          setMessage(resultMessage ?? txt(status.virtualDeviceName) ?? { key: k("desktop.driver.installSuccess") });
        } else if (result.needsRecheck) {
          setState("waiting_ready");
          setMessage(resultMessage ?? txt(status.virtualDriverIssue) ?? { key: k("desktop.driver.waitingReady") });
        } else if (result.status === "manual_required") {
          setState("idle");
          setMessage(resultMessage ?? txt(status.virtualDriverIssue) ?? { key: "desktop.driver.manualRequired" });
        } else if (result.status === "failed") {
          setState("failed");
        } else {
          setState("idle");
          setMessage(txt(status.virtualDriverIssue) ?? resultMessage ?? { key: k("desktop.driver.installPending") });
        }
      } catch (err) {
        const fallback = platform === "macos" ? "desktop.driver.installFailedMacos" : k("desktop.driver.installFailed");
        setMessage(failureMessage(err) ?? { key: fallback });
        setState("failed");
        setDismissed(false);
      } finally {
        setInstalling(false);
      }
    },
    [platform],
  );

  const onInstall = () => {
    if (installing || stateRef.current === "waiting_ready") return;
    void install(platform === "macos" ? { key: "desktop.driver.macosDesc" } : { key: "desktop.driver.installingPleaseWait" });
  };

  const onRecheck = async () => {
    if (rechecking) return;
    setRechecking(true);
    try {
      const status = await refresh();
      if (status.virtualDriverReady) {
        setMessage(txt(status.virtualDeviceName) ?? { key: k("desktop.driver.installSuccess") });
        setState("idle");
      } else {
        setMessage(txt(status.virtualDriverIssue) ?? { key: k("desktop.driver.installPending") });
      }
      setDismissed(false);
    } catch (err) {
      setMessage(failureMessage(err) ?? { key: k("desktop.driver.recheckFailed") });
    } finally {
      setRechecking(false);
    }
  };

  const autoRecheck = async () => {
    if (stateRef.current !== "waiting_ready") return;
    try {
      const status = await refresh();
      if (status.virtualDriverReady) {
        cancelRechecks();
        setMessage(txt(status.virtualDeviceName) ?? { key: k("desktop.driver.installSuccess") });
        setState("idle");
      } else {
        setMessage(txt(status.virtualDriverIssue) ?? { key: k("desktop.driver.waitingReady") });
      }
    } catch (err) {
      console.warn("automatic driver recheck failed", err);
    }
  };

  // Entering "waiting_ready" schedules five rechecks; leaving it cancels them.
  const ready = !!c.audio?.virtualDriverReady;
  useEffect(() => {
    if (state !== "waiting_ready" || ready) return;
    timers.current = RECHECK_DELAYS_MS.map((ms) => window.setTimeout(() => void autoRecheck(), ms));
    const onFocus = () => void autoRecheck();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      cancelRechecks();
    };
  }, [state, ready]);

  // The driver becoming ready by any road settles the flow.
  useEffect(() => {
    if (!ready || stateRef.current === "not_persisted") return;
    cancelRechecks();
    setState("idle");
    setMessage(null);
    setDismissed(false);
  }, [ready]);

  // Windows: the result of an installer that ran before this page (once per page).
  const consumed = useRef(false);
  const hasAudio = !!c.audio;
  useEffect(() => {
    if (!hasAudio || consumed.current || platform !== "windows") return;
    consumed.current = true;
    (async () => {
      try {
        const result = await invoke("consume_pending_driver_install_result");
        if (!result) return;
        setMessage(resultText(result));
        setDismissed(false);
        setState(result.needsRecheck ? "waiting_ready" : result.status === "failed" ? "failed" : "idle");
        const status = await refresh();
        if (status.virtualDriverReady) {
          setState("idle");
          setMessage(txt(result.message) ?? txt(status.virtualDeviceName) ?? { key: "desktop.driver.installSuccess" });
        } else if (result.usedBundledInstaller && (result.status === "postinstall_pending" || result.status === "failed")) {
          await install(txt(result.message) ?? { key: "desktop.driver.installingPleaseWait" });
        } else if (result.needsRecheck) {
          setState("waiting_ready");
          setMessage(txt(result.message) ?? txt(status.virtualDriverIssue) ?? { key: "desktop.driver.waitingReady" });
        }
      } catch (err) {
        setMessage(failureMessage(err) ?? { key: "desktop.driver.recheckFailed" });
      }
    })();
  }, [hasAudio, platform, install]);

  useEffect(() => () => cancelRechecks(), []);

  return {
    state,
    message,
    installing,
    rechecking,
    dismissed,
    dismiss: () => setDismissed(true),
    onInstall,
    onRecheck,
  };
}
