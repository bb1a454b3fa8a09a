// The browser tests' way of checking: each check prints "ok: …" or "FAILED: …" and the run goes
// on, so that one failure does not hide the others; finish() prints the tally and exits.
let passed = 0;
let failed = 0;

export async function check(what, fn) {
  try {
    await fn();
    console.log(`ok: ${what}`);
    passed++;
  } catch (err) {
    console.log(`FAILED: ${what}: ${String(err?.message ?? err).split("\n")[0]}`);
    failed++;
  }
}

export function expectTrue(cond, message) {
  if (!cond) throw new Error(message);
}

export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
