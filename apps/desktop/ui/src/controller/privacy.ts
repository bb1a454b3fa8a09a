export const PRIVACY_STORAGE_KEY = "voxtrel.mobile.privacy_policy_version";
export const PRIVACY_POLICY_VERSION = "2026-08-11";

let acceptedHere = false; // when storage is off, the consent lasts for this page

export function privacyAccepted(): boolean {
  if (acceptedHere) return true;
  try {
    return localStorage.getItem(PRIVACY_STORAGE_KEY) === PRIVACY_POLICY_VERSION;
  } catch {
    return false;
  }
}

export function acceptPrivacy(): void {
  acceptedHere = true;
  try {
    localStorage.setItem(PRIVACY_STORAGE_KEY, PRIVACY_POLICY_VERSION);
  } catch {
    /* kept in memory above */
  }
}
