// On a phone, after a connect command: waits for the session to settle (longer while the desktop's
// user may be deciding on the request), then starts the capture, with one second try.
import { useCallback } from "react";
import { invoke } from "../../api/bridge";
import { APPROVAL_WAIT_ON_PHONE_MS, mayAwaitDesktopApproval } from "../../api/pairing";
import type { CoreSnapshot } from "../../api/types";
import { TIMING, isConnected } from "../statusRules";
import { sleep } from "./support";
import type { PhoneCapture } from "./usePhoneCapture";

const settled = (x: CoreSnapshot | null) =>
  !!x && (["connected", "muted", "idle", "error"].includes(x.session.state) || !!x.session.lastError);

export function usePhoneSessionStart(
  snapshotRef: React.RefObject<CoreSnapshot | null>,
  setSnapshot: (s: CoreSnapshot) => void,
  { prepareMicrophone, startCapture }: Pick<PhoneCapture, "prepareMicrophone" | "startCapture">,
): () => Promise<void> {
  return useCallback(async () => {
    const started = Date.now();
    let deadline = started + TIMING.sessionWaitLimitMs;
    let s = snapshotRef.current;
    for (;;) {
      // A request without the code may be held while the desktop's user decides (30 s there):
      // once seen held, it is given that long at least, also after the answer came.
      if (mayAwaitDesktopApproval(s)) deadline = Math.max(deadline, started + APPROVAL_WAIT_ON_PHONE_MS);
      if (settled(s) || Date.now() >= deadline) break;
      await sleep(TIMING.sessionWaitPollMs);
      try {
        s = await invoke("poll_core_snapshot");
        setSnapshot(s);
      } catch (err) {
        console.warn("poll while waiting for the session failed", err);
      }
    }
    if (!s || !isConnected(s.session.state)) return;
    if (!(await prepareMicrophone())) return;
    if (!(await startCapture())) {
      await sleep(TIMING.captureSecondTryMs);
      await startCapture();
    }
  }, [prepareMicrophone, startCapture, setSnapshot]);
}
