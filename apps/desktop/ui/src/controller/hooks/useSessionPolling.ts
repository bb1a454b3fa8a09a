// The session as the back end keeps it: at start the overview and a first snapshot, then the
// snapshot on a fixed timer; and the moment the status pollers may start.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../api/bridge";
import type { AppOverview, CoreSnapshot } from "../../api/types";
import { TIMING } from "../statusRules";
import { errorMessage } from "./support";
import type { Feedback } from "./support";

export interface SessionPolling {
  overview: AppOverview | null;
  snapshot: CoreSnapshot | null;
  // The newest snapshot between renders, for the loops that wait on it.
  snapshotRef: React.RefObject<CoreSnapshot | null>;
  setSnapshot: (s: CoreSnapshot) => void;
  // True once the start-up delay has passed: the audio, video and camera pollers wait for it.
  pollingStarted: boolean;
}

export function useSessionPolling({ shellPresent, text, setError }: Feedback): SessionPolling {
  const [overview, setOverview] = useState<AppOverview | null>(null);
  const [snapshot, setSnapshotState] = useState<CoreSnapshot | null>(null);
  const snapshotRef = useRef<CoreSnapshot | null>(null);
  const [pollingStarted, setPollingStarted] = useState(false);

  const setSnapshot = useCallback((s: CoreSnapshot) => {
    snapshotRef.current = s;
    setSnapshotState(s);
  }, []);

  // The start: the overview, then the first snapshot.
  useEffect(() => {
    if (!shellPresent) return;
    let cancelled = false;
    (async () => {
      try {
        const o = await invoke("app_overview");
        if (cancelled) return;
        setOverview(o);
        const s = await invoke("get_core_snapshot");
        if (cancelled) return;
        setSnapshot(s);
        setError(null);
      } catch (err) {
        if (!cancelled) setError(errorMessage(err, text("desktop.error.backendUnavailable")));
      }
    })();
    const timer = setTimeout(() => setPollingStarted(true), TIMING.statusPollDelayMs);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [shellPresent]);

  useEffect(() => {
    if (!shellPresent) return;
    const id = setInterval(() => {
      invoke("poll_core_snapshot")
        .then(setSnapshot)
        .catch((err) => setError(errorMessage(err, text("desktop.error.snapshotPolling"))));
    }, TIMING.snapshotPollMs);
    return () => clearInterval(id);
  }, [shellPresent]);

  return { overview, snapshot, snapshotRef, setSnapshot, pollingStarted };
}
