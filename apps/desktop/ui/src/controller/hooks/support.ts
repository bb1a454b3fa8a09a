// What the controller's hooks share: how they report to the screen, and two small helpers.
export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export const logOnly = (what: string) => (err: unknown) => console.warn(`${what} failed`, err);

// The start, the snapshot poll and the command runner show an error object's message only;
// anything else a back end throws gives their fallback (narrower than `errorText`).
export const errorMessage = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);

// The screen's error line and the texts of the language of the moment, as every hook gets them.
export interface Feedback {
  // Whether a back end answers this page at all (nothing is polled without one).
  shellPresent: boolean;
  text: (key: string) => string;
  setError: (text: string | null) => void;
}
