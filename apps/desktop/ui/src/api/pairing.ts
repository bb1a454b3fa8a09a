// The desktop user's side of pairing: the phone waiting to be allowed, the answer, and whether
// pairing without the code waits for an answer at all (kept by the back end, on by default).
import { invoke } from "./bridge";
import type { CoreSnapshot } from "./types";

export const pairing = {
  // The request waiting for an answer, or null (none, or already answered).
  pending: () => invoke("get_pending_pairing"),
  // Rejects with an error when `pendingId` is no longer the one waiting (answered, replaced by a
  // phone with the right code, or timed out); nothing changes then.
  answer: (pendingId: string, allow: boolean) => invoke("answer_pending_pairing", { pendingId, allow }),
  approvalRequired: () => invoke("get_pairing_approval_required"),
  setApprovalRequired: (required: boolean) => invoke("set_pairing_approval_required", { required }),
};

// How long the desktop holds a request without the code before it refuses it ("timed out").
export const DESKTOP_HOLDS_REQUEST_MS = 30000;

// How long a phone waits for the desktop user's answer before it gives up (the desktop holds a
// request 30 s).
export const APPROVAL_WAIT_ON_PHONE_MS = 35000;

// On the phone: the session is pairing without a code, so the desktop may be holding the request
// for its user. A desktop that needs no approval answers within milliseconds: once this has held
// for a moment, the screen shows "Waiting for the desktop to allow this phone".
export function mayAwaitDesktopApproval(snapshot: CoreSnapshot | null | undefined): boolean {
  const session = snapshot?.session;
  return !!session && session.state === "pairing" && session.method !== null && session.method !== "pairing_code";
}
