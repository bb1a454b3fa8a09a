export const PRIVACY_STORAGE_KEY = "voxtrel.mobile.privacy_policy_version";
// A new version asks for the consent again (the phone's browser got a notice of its own).
export const PRIVACY_POLICY_VERSION = "2027-01-05";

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
