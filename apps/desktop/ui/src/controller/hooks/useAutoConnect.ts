// A desktop (not a phone) that is discovering connects to the first candidate it finds, after a
// short delay and when no other command runs.
import { useEffect } from "react";
import type { AppOverview, CoreSnapshot } from "../../api/types";
import { TIMING } from "../statusRules";
import type { Platform } from "../statusRules";
import type { RunCore } from "./useCommandRunner";

export interface AutoConnectInputs {
  shellPresent: boolean;
  overview: AppOverview | null;
  platform: Platform;
  snapshot: CoreSnapshot | null;
  actionPending: boolean;
  runCore: RunCore;
}

export function useAutoConnect({ shellPresent, overview, platform, snapshot, actionPending, runCore }: AutoConnectInputs): void {
  const sessionState = snapshot?.session.state;
  const candidateCount = snapshot?.discovery.candidates.length ?? 0;
  useEffect(() => {
    if (!shellPresent || !overview || platform === "ios") return;
    if (sessionState !== "discovering" || candidateCount === 0 || actionPending) return;
    const id = setTimeout(() => void runCore("connect_first_candidate"), TIMING.autoConnectDelayMs);
    return () => clearTimeout(id);
  }, [shellPresent, overview, platform, sessionState, candidateCount, actionPending, runCore]);
}
