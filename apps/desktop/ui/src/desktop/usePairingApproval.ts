// The desktop user's side of pairing without the code: the request held for an answer, read at
// the snapshot poll's rhythm; the answer; and the setting that makes such requests wait at all.
import { useCallback, useEffect, useRef, useState } from "react";
import { inShell } from "../api/bridge";
import { pairing } from "../api/pairing";
import type { PendingPairing } from "../api/types";
import { TIMING, errorText } from "../controller/statusRules";
import { useI18n } from "../i18n/I18nProvider";

export interface PairingApproval {
  pending: PendingPairing | null;
  answering: boolean;
  answerError: string | null; // about the request shown
  answer: (allow: boolean) => Promise<void>;
  required: boolean | null; // null until the back end told
  requiredBusy: boolean;
  toggleRequired: () => Promise<void>;
}

export function usePairingApproval(onError: (text: string) => void): PairingApproval {
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;
  const [pending, setPending] = useState<PendingPairing | null>(null);
  const [answering, setAnswering] = useState(false);
  const [failure, setFailure] = useState<{ pendingId: string; text: string } | null>(null);
  const [required, setRequired] = useState<boolean | null>(null);
  const [requiredBusy, setRequiredBusy] = useState(false);
  // A poll sent before an answer may come back after it still naming the answered request: that
  // one is not shown again.
  const answered = useRef<string | null>(null);
  const inFlight = useRef(false);

  const poll = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      const held = await pairing.pending();
      setPending(held && held.pendingId !== answered.current ? held : null);
    } catch (err) {
      console.warn("get_pending_pairing failed", err);
    } finally {
      inFlight.current = false;
    }
  }, []);

  useEffect(() => {
    if (!inShell()) return;
    void poll();
    const id = setInterval(poll, TIMING.snapshotPollMs);
    pairing
      .approvalRequired()
      .then((r) => setRequired(!!r))
      .catch((err) => console.warn("get_pairing_approval_required failed", err));
    return () => clearInterval(id);
  }, [poll]);

  const answer = async (allow: boolean) => {
    const held = pending;
    if (!held || answering) return;
    setAnswering(true);
    setFailure(null);
    try {
      await pairing.answer(held.pendingId, allow);
      answered.current = held.pendingId;
      setPending((now) => (now?.pendingId === held.pendingId ? null : now));
    } catch (err) {
      // Already answered, replaced or timed out (the back end's text says which, in English):
      // the next poll shows what waits now.
      console.warn("answer_pending_pairing failed", err);
      setFailure({ pendingId: held.pendingId, text: tRef.current("desktop.pairingRequest.answerFailed") });
    } finally {
      setAnswering(false);
    }
    await poll();
  };

  const toggleRequired = async () => {
    if (required === null || requiredBusy) return;
    const next = !required;
    setRequiredBusy(true);
    try {
      await pairing.setApprovalRequired(next);
      setRequired(next);
    } catch (err) {
      onError(errorText(err, tRef.current("desktop.pairingApproval.updateFailed")));
    } finally {
      setRequiredBusy(false);
    }
  };

  return {
    pending,
    answering,
    answerError: failure && pending && failure.pendingId === pending.pendingId ? failure.text : null,
    answer,
    required,
    requiredBusy,
    toggleRequired,
  };
}
