// The phone's environment check: microphone permission, the back end's LAN report and, under a
// development server, whether that server answers.
import { useCallback, useEffect, useRef, useState } from "react";
import { inShell, invoke } from "../api/bridge";
import type { LanCapabilityReport } from "../api/types";
import { buildEnvironment } from "./phoneScreenRules";
import type { EnvironmentReport, MicState } from "./phoneScreenRules";

const unavailable = (issueCode: string): LanCapabilityReport => ({
  hasIpv4: false,
  ipv4: null,
  socketBound: false,
  broadcastSent: false,
  localNetworkAccess: false,
  issueCode,
});

async function microphoneState(): Promise<MicState> {
  try {
    if (!navigator.mediaDevices || !navigator.permissions?.query) return "unknown";
    const status = await navigator.permissions.query({ name: "microphone" as PermissionName });
    return status.state as MicState;
  } catch {
    return "unknown";
  }
}

async function lanReport(): Promise<LanCapabilityReport> {
  if (!inShell()) return unavailable("backend_unavailable");
  try {
    return await invoke("check_mobile_environment");
  } catch {
    return unavailable("probe_failed");
  }
}

// Served by a development server (not the program's own scheme, not a file) on port 1420.
function devServerRequired(): boolean {
  const { protocol, hostname, port } = window.location;
  return (protocol === "http:" || protocol === "https:") && !!hostname && port === "1420";
}

async function devServerReachable(): Promise<boolean> {
  try {
    await fetch(window.location.origin, { signal: AbortSignal.timeout(2500), cache: "no-store" });
    return true;
  } catch {
    return false;
  }
}

export function useEnvironment(accepted: boolean) {
  const [report, setReport] = useState<EnvironmentReport | null>(null);
  const [checking, setChecking] = useState(false);
  const reportRef = useRef<EnvironmentReport | null>(null);

  const check = useCallback(async () => {
    setChecking(true);
    try {
      const required = devServerRequired();
      const [micState, lan, reachable] = await Promise.all([
        microphoneState(),
        lanReport(),
        required ? devServerReachable() : Promise.resolve(true),
      ]);
      const next = buildEnvironment({ micState, lan, online: navigator.onLine, devServerRequired: required, devServerReachable: reachable });
      reportRef.current = next;
      setReport(next);
    } catch {
      if (!reportRef.current) {
        const fallback = { ...buildEnvironment({ micState: "unknown", lan: null, online: true, devServerRequired: false, devServerReachable: true }) };
        fallback.issues = ["wifi"];
        fallback.localNetworkIssue = "probe_failed";
        reportRef.current = fallback;
        setReport(fallback);
      }
    } finally {
      setChecking(false);
    }
  }, []);

  useEffect(() => {
    if (!accepted) return;
    const id = setTimeout(() => void check(), 80);
    const onChange = () => void check();
    window.addEventListener("online", onChange);
    window.addEventListener("offline", onChange);
    return () => {
      clearTimeout(id);
      window.removeEventListener("online", onChange);
      window.removeEventListener("offline", onChange);
    };
  }, [accepted, check]);

  return { report, checking, check };
}
