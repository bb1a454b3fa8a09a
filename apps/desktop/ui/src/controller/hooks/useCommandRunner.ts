// Runs the screens' session commands one way: no back end is an error, the answer is the new
// snapshot, a failure is the screen's error (unless the caller takes it over), `actionPending`
// holds while one runs, and on a phone a connect goes on into starting the capture.
import { useCallback, useRef, useState } from "react";
import { inShell, invoke } from "../../api/bridge";
import type { ArgsParameter, CommandArgs, SnapshotCommandName } from "../../api/commands";
import type { CoreSnapshot } from "../../api/types";
import type { Platform } from "../statusRules";
import { errorMessage } from "./support";
import type { Feedback } from "./support";

// The commands after which a phone starts its capture.
const CONNECT_COMMANDS: ReadonlySet<SnapshotCommandName> = new Set<SnapshotCommandName>([
  "start_auto_connect",
  "connect_to_candidate",
  "connect_with_pairing_code",
  "connect_with_qr_uri",
]);

// `handled` may take an error over (true): it is then not shown as the screen's error.
export type RunCore = <K extends SnapshotCommandName>(
  command: K,
  args?: CommandArgs<K>,
  handled?: (message: string) => boolean,
) => Promise<void>;

export interface CommandRunner {
  runCore: RunCore;
  actionPending: boolean;
  actionPendingRef: React.RefObject<boolean>;
}

export interface CommandRunnerInputs {
  setSnapshot: (s: CoreSnapshot) => void;
  platformRef: React.RefObject<Platform>;
  // What a phone does after a connect command succeeded.
  afterConnectOnPhone: () => Promise<void>;
}

export function useCommandRunner({ text, setError }: Feedback, inputs: CommandRunnerInputs): CommandRunner {
  const { setSnapshot, platformRef, afterConnectOnPhone } = inputs;
  const [actionPending, setActionPending] = useState(false);
  const actionPendingRef = useRef(false);

  const runCore = useCallback<RunCore>(
    async (command, args, handled) => {
      if (!inShell()) {
        setError(text("desktop.error.backendUnavailable"));
        return;
      }
      actionPendingRef.current = true;
      setActionPending(true);
      let connected = false;
      try {
        setSnapshot(await invoke(command, ...([args] as ArgsParameter<typeof command>)));
        setError(null);
        connected = CONNECT_COMMANDS.has(command);
      } catch (err) {
        const message = errorMessage(err, text("desktop.error.coreCommandFailed"));
        setError(handled?.(message) ? null : message);
      } finally {
        actionPendingRef.current = false;
        setActionPending(false);
      }
      if (connected && platformRef.current === "ios") await afterConnectOnPhone();
    },
    [afterConnectOnPhone, setSnapshot],
  );

  return { runCore, actionPending, actionPendingRef };
}
