// A phone's browser as the microphone and camera: Debian's Chromium on the ph1 host, phone-sized
// and touch, with fake media devices (a 1 kHz tone WAV as the microphone), opens the desktop's
// phone page over HTTPS by the address the desktop page shows, trusting the desktop's own
// certificate by its public key's hash only. The desktop page runs in a second Chromium on the
// desk host. Each browser runs inside its host's network namespace through a wrapper. The chosen
// camera, the absent QR scanner and the closed tab are checked as in the other engines
// (checks.mjs, phone_engine.mjs).
//
//   node browser_phone.mjs OUT_DIR   with the environment:
//     DESK_URL         the desktop's browser-mode URL (with #token=…), on the desk host
//     DESK_CHROMIUM, PHONE_CHROMIUM   wrappers that start Chromium inside each host; the
//                      phone's writes its browser's process id to PHONE_CHROMIUM.pid
//     SPKI             base64 SHA-256 of the desktop certificate's public key
//     TONE_WAV         the fake microphone's file
//     DESK_CALL        a program: DESK_CALL COMMAND [JSON] prints the desktop's answer
//     RECORD           a program: RECORD SECONDS FILE records the Voxtrel Microphone as raw s16le
//     TONE_CHECK       a program: TONE_CHECK FILE checks the recorded tone
//     CAMERA_INFO      a program printing `voxtrel-camera info` of the desk host
//     CATALOG          the English catalogue (src/i18n/catalog/en.ts)
//     SHOTS            where docs screenshots go
// Prints "ok: …" / "FAILED: …" lines and a closing "N passed, N failed".
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";
import {
  check, chooseCamera, closeTabAndAwaitWaiting, deskCaller, expectCameraChosenVisibly, expectTrue, finish,
  pairByAddress, scanTexts, shownScanEntries, until,
} from "./checks.mjs";

const [outDir] = process.argv.slice(2);
const env = process.env;
const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-dev-shm-usage"];
const PHONE_FLAGS = [...FLAGS, "--use-fake-ui-for-media-stream",
  "--use-fake-device-for-media-stream=fps=30", `--use-file-for-fake-audio-capture=${env.TONE_WAV}`,
  `--ignore-certificate-errors-spki-list=${env.SPKI}`, "--autoplay-policy=no-user-gesture-required"];
const PHONE = { width: 390, height: 844 };
const MOBILE_UA = "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) " +
  "Chrome/120.0.0.0 Mobile Safari/537.36";

const deskCalls = deskCaller(env.DESK_CALL);
const desk = deskCalls.call;
const deskState = deskCalls.state;

const phoneBrowser = await chromium.launch({ executablePath: env.PHONE_CHROMIUM, args: PHONE_FLAGS, timeout: 60000 });
async function newPhone(locale = "en") {
  const context = await phoneBrowser.newContext({
    viewport: PHONE, isMobile: true, hasTouch: true, userAgent: MOBILE_UA, locale: "en-US",
    deviceScaleFactor: 1,
  });
  // The first load's language; a language chosen later (the screenshots) survives reloads.
  await context.addInitScript((l) => {
    if (!localStorage.getItem("voxtrel.locale")) localStorage.setItem("voxtrel.locale", l);
  }, locale);
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  return { context, page };
}
// The phone page's first screens: the certificate notes, the consent, the microphone.
async function stepIn(page) {
  await page.getByTestId("certificate-continue").click();
  await page.getByTestId("privacy-accept").click();
  await page.getByTestId("microphone-allow").click();
}
const phoneState = (page) => page.getByTestId("session-area").getAttribute("data-state");
// The page as the checks shared with the other engines see a phone (checks.mjs).
const asPhone = (page) => ({
  goto: (url) => page.goto(url),
  eval: (expression) => page.evaluate(expression),
  click: (id) => page.getByTestId(id).click(),
  pointerAway: () => page.mouse.move(0, 0),
  shot: (path) => page.screenshot({ path }),
  closeTab: () => page.close(),
});
const phoneMessage = async (page) =>
  (await page.locator("[data-testid=session-area] .state-message").allInnerTexts()).join(" ");

const deskBrowser = await chromium.launch({ executablePath: env.DESK_CHROMIUM, args: FLAGS, timeout: 60000 });
const deskContext = await deskBrowser.newContext({ viewport: { width: 900, height: 900 }, locale: "en-US" });
await deskContext.addInitScript(() => localStorage.setItem("voxtrel.locale", "en"));
const deskPage = await deskContext.newPage();
deskPage.setDefaultTimeout(20000);
await deskPage.goto(env.DESK_URL);
await deskPage.getByTestId("privacy-accept").click().catch(() => {});

let phoneAddress;
await check("the desktop page shows the browser phone's address, QR and certificate fingerprint", async () => {
  const written = (await deskPage.getByTestId("browser-phone-address").innerText()).trim();
  const qr = await deskPage.getByTestId("browser-phone-qr").getAttribute("data-uri");
  const code = (await deskPage.getByTestId("pairing-code").innerText()).replace(/\D/g, "");
  phoneAddress = written.replace(/#.*$/, "");
  expectTrue(/^https:\/\/10\.77\.0\.\d+:\d+\/$/.test(phoneAddress), `address ${written}`);
  expectTrue(qr === `${phoneAddress}#code=${code}`, `QR ${qr} for code ${code}`);
  const fingerprint = (await deskPage.getByTestId("browser-phone-fingerprint").innerText()).trim();
  const sha = desk("get_connection_info").certificateSha256;
  const expected = sha.slice(0, 16).toUpperCase().match(/../g).join(":");
  expectTrue(fingerprint.includes(expected), `fingerprint ${fingerprint}, want ${expected}`);
  await deskPage.getByTestId("browser-phone").scrollIntoViewIfNeeded();
  await deskPage.screenshot({ path: `${outDir}/browser-phone-desktop-pairing.png` });
});
const base = (phoneAddress ?? `https://${env.DESK_IP}:${desk("get_connection_info").browserPhonePort}/`).replace(/\/$/, "");
const code = () => desk("get_connection_info").pairingCode;

const stranger = await newPhone();
await check("a wrong code is refused with its text on the phone page", async () => {
  await stranger.page.goto(`${base}/#code=000000`);
  await stranger.page.getByTestId("certificate-continue").waitFor();
  await stranger.page.screenshot({ path: `${outDir}/browser-phone-certificate.png` });
  await stranger.page.getByTestId("certificate-continue").click();
  await stranger.page.getByTestId("privacy-consent-body").waitFor();
  await stranger.page.screenshot({ path: `${outDir}/browser-phone-consent.png` });
  await stranger.page.getByTestId("privacy-accept").click();
  await stranger.page.getByTestId("microphone-allow").click();
  await until("the wrong-code text", async () => (await phoneMessage(stranger.page)).includes("Wrong pairing code"));
  expectTrue(deskState() !== "connected", "the desktop paired a wrong code");
});
await stranger.context.close();

const phone = await newPhone();
await check("the right code from the address pairs the phone; both pages show it connected", async () => {
  await phone.page.goto(`${base}/#code=${code()}`);
  await stepIn(phone.page);
  await until("the phone connected", async () => (await phoneState(phone.page)) === "connected");
  await until("the desktop connected", () => deskState() === "connected");
  await deskPage.getByTestId("session-status").getByText("Connected", { exact: true }).waitFor({ timeout: 15000 });
  expectTrue(!(await phone.page.url()).includes("code="), "the code stayed in the address bar");
});

await check("the tone arrives at the Voxtrel Microphone: 1 kHz, at the level sent", async () => {
  await until("audio frames at the desktop", () => (desk("get_audio_status").framesReceived ?? 0) > 100);
  execFileSync(env.RECORD, ["3", `${outDir}/browser-phone-tone.raw`]);
  // The tone file's peak is 0.5; the desktop plays it at its input gain, where 100 % is 1.6 ×.
  const gain = (desk("get_audio_status").inputGainPercent / 100) * 1.6;
  try {
    console.log(execFileSync(env.TONE_CHECK, [`${outDir}/browser-phone-tone.raw`, String(0.5 * gain)], { encoding: "utf8" }).trim());
  } catch (err) {
    throw new Error(String(err.stdout ?? err.message).trim());
  }
});

await check("the phone's camera frames reach the shared frame file (540 × 960, sequence rising) and the preview", async () => {
  await phone.page.getByTestId("camera-user").click();
  await until("video frames at the desktop", () => (desk("get_video_status").framesReceived ?? 0) > 10);
  await phone.page.screenshot({ path: `${outDir}/browser-phone-camera-front.png` });
  const first = execFileSync(env.CAMERA_INFO, { encoding: "utf8" });
  await new Promise((r) => setTimeout(r, 1000));
  const second = execFileSync(env.CAMERA_INFO, { encoding: "utf8" });
  const seq = (text) => Number(/sequence=(\d+)/.exec(text)?.[1] ?? NaN);
  expectTrue(/width=540 height=960/.test(second), `frame file: ${second}`);
  expectTrue(seq(second) > seq(first), `sequence ${seq(first)} → ${seq(second)}`);
  if ((await deskPage.locator(".preview-frame").count()) === 0) {
    await deskPage.locator(".preview-head button").click();
  }
  await deskPage.locator(".preview-frame canvas").waitFor({ timeout: 15000 });
  await deskPage.locator(".preview-waiting").waitFor({ state: "detached", timeout: 15000 });
  await deskPage.screenshot({ path: `${outDir}/browser-phone-desktop-preview.png` });
  await phone.page.screenshot({ path: `${outDir}/browser-phone-chromium.png` });
});

await check("the chosen camera is visibly chosen (front, then off)", async () => {
  await expectCameraChosenVisibly(asPhone(phone.page), "user");
  await chooseCamera(asPhone(phone.page), "off");
  await expectCameraChosenVisibly(asPhone(phone.page), "off");
});
await phone.page.getByTestId("camera-off").click().catch(() => {});

await check('the page offers no QR scanner ("Scan")', async () => {
  const hits = await shownScanEntries(asPhone(phone.page), scanTexts(env.CATALOG));
  expectTrue(hits.length === 0, `shown: ${hits.join("; ")}`);
});

const second = await newPhone();
await check("a second browser phone is refused while one is connected", async () => {
  await second.page.goto(`${base}/#code=${code()}`);
  await stepIn(second.page);
  await until("the busy text", async () => (await phoneMessage(second.page)).includes("already connected"));
  expectTrue(deskState() === "connected", "the first phone lost its session");
});
await second.context.close();

await check("screenshots of the phone page streaming in English, Simplified Chinese and Japanese", async () => {
  for (const lang of ["en", "zh-CN", "ja"]) {
    await phone.page.evaluate((l) => localStorage.setItem("voxtrel.locale", l), lang);
    await phone.page.reload();
    await phone.page.getByTestId("certificate-continue").click({ timeout: 5000 }).catch(() => {});
    await phone.page.getByTestId("microphone-allow").click({ timeout: 5000 }).catch(() => {});
    await until(`connected again (${lang})`, async () => (await phoneState(phone.page)) === "connected", 30000);
    await phone.page.waitForTimeout(800);
    await phone.page.screenshot({ path: `${env.SHOTS}/browser-phone-${lang}.png` });
    await phone.page.getByTestId("privacy-link").click();
    await phone.page.getByTestId("privacy-policy-body").waitFor();
    await phone.page.screenshot({ path: `${outDir}/browser-phone-policy-${lang}.png` });
    await phone.page.getByTestId("policy-close").click();
  }
});

await check("disconnect on the phone page ends the session on both pages", async () => {
  await phone.page.getByTestId("disconnect").click();
  await until("the desktop disconnected", () => ["disconnected", "idle"].includes(deskState()));
  await deskPage.getByTestId("session-status").getByText("Connected", { exact: true }).waitFor({ state: "detached", timeout: 15000 });
});

await check("a closed tab leaves the desktop waiting for a phone within 15 s, its code shown", async () => {
  const tab = await newPhone();
  await pairByAddress(asPhone(tab.page), `${base}/#code=${code()}`, deskCalls);
  await closeTabAndAwaitWaiting(asPhone(tab.page), deskCalls);
  await deskPage.getByTestId("pairing-code").waitFor({ timeout: 5000 });
  // It says why, in its language: the phone left (no error).
  const notice = deskPage.getByTestId("session-notice");
  await notice.waitFor({ timeout: 5000 });
  const said = (await notice.innerText()).trim();
  expectTrue(said === "The phone left the session. Waiting for the next phone.", `notice: ${said}`);
  await deskPage.screenshot({ path: `${outDir}/browser-phone-desktop-phone-left.png` });
  await tab.context.close();
});

await check("a browser that dies ends the session within the keepalive bound", async () => {
  const again = await newPhone();
  await again.page.goto(`${base}/#code=${code()}`);
  await stepIn(again.page);
  await until("connected again", () => deskState() === "connected");
  process.kill(Number(readFileSync(`${env.PHONE_CHROMIUM}.pid`, "utf8")), "SIGKILL");
  await until("the desktop disconnected", () => deskState() !== "connected", 15000);
});

await deskBrowser.close().catch(() => {});
await phoneBrowser.close().catch(() => {});
finish();
