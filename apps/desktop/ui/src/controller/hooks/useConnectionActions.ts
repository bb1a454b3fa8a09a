// The screens' session actions: connecting (automatically, to a candidate, by code, by QR code),
// muting and disconnecting; and the code typed while several desktops were in sight, kept until
// the user picks one of them.
import { useState } from "react";
import { isSeveralDesktops } from "../statusRules";
import type { RunCore } from "./useCommandRunner";

export interface ConnectionActions {
  onAutoConnect: () => Promise<void>;
  // With a code, the code goes to that desktop only (after a pairing by code met several).
  onConnectCandidate: (deviceId: string, code?: string) => Promise<void>;
  onPairingCodeSubmit: (code: string) => Promise<void>;
  // The code typed while more than one desktop was in sight, until the user picks one.
  codeAwaitingDesktop: string | null;
  onCancelDesktopPick: () => void;
  onQrScanned: (text: string) => Promise<void>;
  onToggleMute: () => Promise<void>;
  onDisconnect: () => Promise<void>;
}

export function useConnectionActions(runCore: RunCore, stopCapture: (reason?: string) => Promise<void>): ConnectionActions {
  const [codeAwaitingDesktop, setCodeAwaitingDesktop] = useState<string | null>(null);
  return {
    onAutoConnect: () => runCore("start_auto_connect"),
    onConnectCandidate: (deviceId, code) => {
      setCodeAwaitingDesktop(null);
      return runCore("connect_to_candidate", code === undefined ? { deviceId } : { deviceId, code });
    },
    onPairingCodeSubmit: (code) => {
      setCodeAwaitingDesktop(null);
      return runCore("connect_with_pairing_code", { code }, (message) => {
        if (!isSeveralDesktops(message)) return false;
        setCodeAwaitingDesktop(code);
        return true;
      });
    },
    codeAwaitingDesktop,
    onCancelDesktopPick: () => setCodeAwaitingDesktop(null),
    onQrScanned: (uri) => runCore("connect_with_qr_uri", { uri }),
    onToggleMute: () => runCore("toggle_mute"),
    onDisconnect: async () => {
      await stopCapture("manual_disconnect");
      await runCore("disconnect_session");
    },
  };
}
