// The browser tests' way of checking: each check prints "ok: …" or "FAILED: …" and the run goes
// on, so that one failure does not hide the others; finish() prints the tally and exits. Below,
// the waiting, the desktop's commands and the phone page's steps that the tests of every engine
// share (browser_phone.mjs for Chromium, phone_engine.mjs for Firefox and WebKitGTK).
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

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

// Waits until `probe` answers true; the error names what was awaited and the last answer.
export async function until(what, probe, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last === true) return;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`${what} (last: ${JSON.stringify(last)})`);
}

// The desktop's commands through a program (DESK_CALL COMMAND [JSON] prints the answer).
export function deskCaller(program) {
  const call = (command, args = {}) =>
    JSON.parse(execFileSync(program, [command, JSON.stringify(args)], { encoding: "utf8" }));
  return { call, state: () => call("get_core_snapshot").session.state };
}

// Runs a program that prints its verdict ("ok: …" or "FAILED: …"); a failure throws that line.
export function runVerdict(program, args) {
  try {
    console.log(execFileSync(program, args, { encoding: "utf8" }).trim());
  } catch (err) {
    throw new Error(String(err.stdout || err.message).trim());
  }
}

// The phone page's steps and checks, for any engine. A `phone` is what each engine's driver
// makes of its page:
//   eval(expression)  the expression's value (JSON-able; a promise is awaited)
//   click(testId)     waits for the element (there and enabled) and clicks it as that engine can
//   pointerAway()     leaves nothing under the pointer, so that no hover style is read
//   shot(path)        a PNG of the page as the user sees it
//   closeTab()        closes the page as a user closes a tab, without disconnecting
const byTestId = (id) => `document.querySelector(${JSON.stringify(`[data-testid="${id}"]`)})`;

export const phoneState = (phone) =>
  phone.eval(`${byTestId("session-area")}?.getAttribute("data-state") ?? null`);

// The first screens of the phone page: the certificate note, the consent, the microphone.
export async function stepIn(phone) {
  for (const id of ["certificate-continue", "privacy-accept", "microphone-allow"]) await phone.click(id);
}

// Opens the page by its address with the code in the fragment and waits for both ends to say
// connected.
export async function pairByAddress(phone, address, desk) {
  await phone.goto(address);
  await stepIn(phone);
  await until("the phone page connected", async () => (await phoneState(phone)) === "connected");
  await until("the desktop connected", () => desk.state() === "connected");
  const url = await phone.eval("location.href");
  expectTrue(!url.includes("code="), `the code stayed in the address bar: ${url}`);
  // The road the desktop says the phone came by: its WebSocket, not the TCP control port.
  const snapshot = desk.call("get_core_snapshot");
  const peer = snapshot.discovery.candidates.find((c) => c.device.deviceId === snapshot.session.selectedDeviceId);
  expectTrue(peer?.network.name === "Browser Control",
    `the desktop's peer came by ${JSON.stringify(peer?.network ?? null)}, not the phone page's WebSocket`);
  // The page names the desktop as the desktop describes itself, not by its address.
  const name = snapshot.localDevice.deviceName;
  await until(`the phone page naming the desktop "${name}"`, () =>
    phone.eval(`document.body.innerText.includes(${JSON.stringify(name)})`));
}

const CAMERA_FACINGS = ["off", "user", "environment"];
const CHOSEN_STYLE_PROPS = ["background-color", "border-color", "color", "box-shadow"];

// Chooses a camera on the page and waits for its button to say so.
export async function chooseCamera(phone, facing) {
  await phone.click(`camera-${facing}`);
  await until(`the ${facing} camera button pressed`, () =>
    phone.eval(`(() => {
      const b = ${byTestId(`camera-${facing}`)};
      return !!b && b.getAttribute("aria-pressed") === "true" && !b.disabled;
    })()`));
}

// The chosen camera's button looks unlike each of the others: their computed styles, read with
// no focus and no pointer on any of them and after transitions, differ in a colour or shadow.
export async function expectCameraChosenVisibly(phone, facing) {
  await phone.pointerAway();
  await phone.eval("(document.activeElement?.blur?.(), true)");
  await new Promise((r) => setTimeout(r, 500));
  const styles = await phone.eval(`Object.fromEntries(${JSON.stringify(CAMERA_FACINGS)}.map((f) => {
      const b = document.querySelector('[data-testid="camera-' + f + '"]');
      const s = b && getComputedStyle(b);
      return [f, s && { pressed: b.getAttribute("aria-pressed"),
        ...Object.fromEntries(${JSON.stringify(CHOSEN_STYLE_PROPS)}.map((p) => [p, s.getPropertyValue(p)])) }];
    }))`);
  expectTrue(styles[facing]?.pressed === "true", `camera-${facing} is not the pressed one: ${JSON.stringify(styles)}`);
  for (const other of CAMERA_FACINGS.filter((f) => f !== facing)) {
    expectTrue(styles[other], `no camera-${other} button`);
    const differs = CHOSEN_STYLE_PROPS.some((p) => styles[facing][p] !== styles[other][p]);
    expectTrue(differs, `the chosen camera-${facing} looks like camera-${other}: ${JSON.stringify(styles[facing])}`);
  }
}

// The texts of the app's QR scanner entry and sheet (the English catalogue), which a browser
// phone must not offer.
export function scanTexts(catalogFile) {
  const source = readFileSync(catalogFile, "utf8");
  const texts = [...source.matchAll(/"mobile\.home\.(?:scanEntry|scanEntryShort|scanSheet\.title)":\s*"([^"]+)"/g)].map((m) => m[1]);
  expectTrue(texts.length === 3, `scan texts in ${catalogFile}: ${JSON.stringify(texts)}`);
  return texts;
}

// Every shown element whose own text, label or title is one of `texts`.
export async function shownScanEntries(phone, texts) {
  return phone.eval(`(() => {
    const wanted = new Set(${JSON.stringify(texts)}.map((t) => t.toLowerCase()));
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const hits = [];
    for (const e of document.body.querySelectorAll("*")) {
      if (!shown(e)) continue;
      const own = [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
      for (const t of [own, e.getAttribute("aria-label"), e.getAttribute("title")]) {
        if (t && wanted.has(t.trim().toLowerCase())) hits.push(e.tagName.toLowerCase() + ": " + t.trim());
      }
    }
    return hits;
  })()`);
}

// States in which the desktop waits for the next phone (showing its code and QR).
const WAITING = ["idle", "disconnected", "discovering"];

// Closes the tab and waits (at most `ms`) for the desktop to wait for a phone again; prints how
// long that took. An `error` on the way fails, as does any state but waiting at the end.
export async function closeTabAndAwaitWaiting(phone, desk, ms = 15000) {
  const started = Date.now();
  await phone.closeTab();
  const seen = [];
  await until(`the desktop waiting again within ${ms / 1000} s`, () => {
    const state = desk.state();
    if (seen.at(-1) !== state) seen.push(state);
    return WAITING.includes(state) || seen;
  }, ms);
  expectTrue(!seen.includes("error"), `the desktop went through ${seen.join(" → ")}`);
  console.log(`  the desktop waited again ${((Date.now() - started) / 1000).toFixed(1)} s after the tab closed (${seen.join(" → ")})`);
}
