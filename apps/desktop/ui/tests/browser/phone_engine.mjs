// The phone page in a browser engine other than Chromium, as a phone on the ph1 host: Firefox ESR
// through puppeteer-core over WebDriver BiDi, or WebKitGTK through tests/browser_phone/
// webkit_phone.py under Xvfb. It pairs by the code in the address, streams its fake microphone to
// the desktop's Voxtrel Microphone, turns its fake front camera on and off (the chosen camera
// visibly chosen), offers no QR scanner, and closes its tab without disconnecting: the desktop
// must wait for a phone again. This program runs inside the ph1 host (Firefox's BiDi socket is on
// that host's loopback); the desktop is reached through DESK_CALL.
//
//   node phone_engine.mjs firefox|webkit OUT_DIR   with the environment:
//     PHONE_BASE    the phone page's address as the desktop page shows it
//     PHONE_BROWSER firefox: a wrapper that starts firefox-esr with the phone's audio server;
//                   webkit: a program that starts webkit_phone.py under Xvfb
//     DESK_CALL     a program: DESK_CALL COMMAND [JSON] prints the desktop's answer
//     RECORD        a program: RECORD SECONDS FILE records the Voxtrel Microphone as raw s16le
//     AUDIO_CHECK   a program: AUDIO_CHECK FILE GAIN checks the recording of the engine's fake
//                   microphone at the desktop's gain (a factor)
//     CAMERA_INFO   a program printing `voxtrel-camera info` of the desk host
//     CATALOG       the English catalogue (src/i18n/catalog/en.ts)
//     WORK_DIR      where Firefox's fresh profile goes (the test removes it)
// Prints "ok: …" / "FAILED: …" lines and a closing "N passed, N failed".
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import puppeteer from "puppeteer-core";
import {
  check, chooseCamera, closeTabAndAwaitWaiting, deskCaller, expectTrue, finish, pairByAddress,
  expectCameraChosenVisibly, runVerdict, scanTexts, shownScanEntries, until,
} from "./checks.mjs";

const [engine, outDir] = process.argv.slice(2);
const env = process.env;
const PHONE = { width: 390, height: 844 };
const desk = deskCaller(env.DESK_CALL);

// A fresh profile: fake media devices without a prompt, a phone's user agent, and none of the
// browser's own background traffic (updates, telemetry, captive portal and connectivity probes,
// DNS over HTTPS, push, remote settings, safe browsing lists, plugin downloads, prefetching).
const FIREFOX_PREFS = {
  "media.navigator.streams.fake": true,
  "media.navigator.permission.disabled": true,
  "media.autoplay.default": 0,
  "general.useragent.override": "Mozilla/5.0 (Android 14; Mobile; rv:128.0) Gecko/128.0 Firefox/128.0",
  "app.update.auto": false,
  "app.update.enabled": false,
  "app.normandy.enabled": false,
  "browser.discovery.enabled": false,
  "browser.ping-centre.telemetry": false,
  "browser.region.network.url": "",
  "browser.safebrowsing.provider.google4.updateURL": "",
  "browser.safebrowsing.provider.mozilla.updateURL": "",
  "browser.safebrowsing.update.enabled": false,
  "captivedetect.canonicalURL": "",
  "dom.push.connection.enabled": false,
  "dom.push.serverURL": "",
  "extensions.blocklist.enabled": false,
  "geo.provider.network.url": "",
  "media.gmp-gmpopenh264.enabled": false,
  "media.gmp-manager.url": "",
  "media.gmp-provider.enabled": false,
  "messaging-system.rsexperimentloader.enabled": false,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "network.dns.disablePrefetch": true,
  "network.prefetch-next": false,
  "network.trr.mode": 5,
  "services.settings.poll_interval": 86400 * 365,
  "toolkit.telemetry.enabled": false,
  "toolkit.telemetry.server": "",
  "toolkit.telemetry.unified": false,
};

async function firefoxPhone() {
  const browser = await puppeteer.launch({
    browser: "firefox", protocol: "webDriverBiDi", executablePath: env.PHONE_BROWSER, headless: true,
    acceptInsecureCerts: true, userDataDir: mkdtempSync(join(env.WORK_DIR ?? tmpdir(), "firefox-profile-")),
    extraPrefsFirefox: FIREFOX_PREFS, defaultViewport: null, timeout: 60000, protocolTimeout: 60000,
  });
  // The first tab stays open as a browser's other tab: closing the phone's is closing a tab, not
  // the browser.
  const page = await browser.newPage();
  await page.setViewport({ ...PHONE, deviceScaleFactor: 1, hasTouch: true });
  page.setDefaultTimeout(20000);
  return {
    goto: (url) => page.goto(url),
    eval: (expression) => page.evaluate(expression),
    click: (id) => page.locator(`[data-testid="${id}"]`).click(),
    pointerAway: () => page.mouse.move(0, 0),
    shot: (path) => page.screenshot({ path }),
    closeTab: () => page.close(),
    quit: () => browser.close(),
  };
}

async function webkitPhone() {
  const child = spawn(env.PHONE_BROWSER, [], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    let reply;
    try {
      reply = JSON.parse(line);
    } catch {
      console.log(`  webkit: ${line}`);
      return;
    }
    waiting.get(reply.id)?.(reply);
    waiting.delete(reply.id);
  });
  const gone = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const ask = async (op, fields = {}, ms = 30000) => {
    const id = next++;
    const reply = new Promise((resolve) => waiting.set(id, resolve));
    child.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`webkit: no answer to ${op} in ${ms} ms`)), ms);
    });
    const ended = gone.then((code) => { throw new Error(`webkit: the browser exited (${code}) during ${op}`); });
    try {
      const r = await Promise.race([reply, late, ended]);
      if (!r.ok) throw new Error(`webkit: ${op}: ${r.error}`);
      return r.value;
    } finally {
      clearTimeout(timer);
    }
  };
  const phone = {
    goto: (url) => ask("load", { url }),
    eval: (js) => ask("eval", { js }),
    // A click from a script (run as a user gesture); WebKitGTK's view takes no synthetic input.
    click: async (id) => {
      const selector = JSON.stringify(`[data-testid="${id}"]`);
      await until(`${id} on the page`, () =>
        phone.eval(`(() => { const e = document.querySelector(${selector}); return !!e && !e.disabled && e.getClientRects().length > 0; })()`));
      await phone.eval(`document.querySelector(${selector}).click()`);
    },
    pointerAway: async () => {},
    shot: (path) => ask("shot", { path }),
    closeTab: () => ask("close"),
    // The program ends on its own (and Xvfb with it, through xvfb-run); a signal only if not.
    quit: async () => {
      await ask("quit", {}, 5000).catch(() => {});
      const timer = setTimeout(() => child.kill(), 5000);
      await gone;
      clearTimeout(timer);
    },
  };
  return phone;
}

const phone = engine === "firefox" ? await firefoxPhone() : engine === "webkit" ? await webkitPhone() : null;
expectTrue(phone, `unknown engine ${engine}`);
const address = `${env.PHONE_BASE}#code=${desk.call("get_connection_info").pairingCode}`;
let paired = false;

await check(`${engine}: the code in the address pairs the phone; both ends say connected`, async () => {
  await pairByAddress(phone, address, desk);
  paired = true;
});

await check(`${engine}: the fake microphone reaches the Voxtrel Microphone`, async () => {
  expectTrue(paired, "not paired");
  await until("audio frames at the desktop", () => (desk.call("get_audio_status").framesReceived ?? 0) > 100);
  const file = `${outDir}/browser-phone-${engine}.raw`;
  execFileSync(env.RECORD, ["3", file]);
  // The desktop plays the phone's samples at its input gain, where 100 % is 1.6 ×.
  runVerdict(env.AUDIO_CHECK, [file, String((desk.call("get_audio_status").inputGainPercent / 100) * 1.6)]);
});

await check(`${engine}: the front camera's frames reach the shared frame file`, async () => {
  expectTrue(paired, "not paired");
  await chooseCamera(phone, "user");
  await until("video frames at the desktop", () => (desk.call("get_video_status").framesReceived ?? 0) > 10);
  const seq = () => Number(/sequence=(\d+)/.exec(execFileSync(env.CAMERA_INFO, { encoding: "utf8" }))?.[1] ?? NaN);
  const first = seq();
  await new Promise((r) => setTimeout(r, 1000));
  expectTrue(seq() > first, `frame sequence ${first} did not rise`);
});

await check(`${engine}: screenshot of the phone page streaming with its camera on`, async () => {
  expectTrue(paired, "not paired");
  await phone.shot(`${outDir}/browser-phone-${engine}.png`);
});

await check(`${engine}: the chosen camera is visibly chosen (front, then off)`, async () => {
  expectTrue(paired, "not paired");
  await expectCameraChosenVisibly(phone, "user");
  await chooseCamera(phone, "off");
  await expectCameraChosenVisibly(phone, "off");
});

await check(`${engine}: the page offers no QR scanner ("Scan")`, async () => {
  expectTrue(paired, "not paired");
  const hits = await shownScanEntries(phone, scanTexts(env.CATALOG));
  expectTrue(hits.length === 0, `shown: ${hits.join("; ")}`);
});

await check(`${engine}: a closed tab leaves the desktop waiting for a phone within 15 s`, async () => {
  expectTrue(paired, "not paired");
  await closeTabAndAwaitWaiting(phone, desk);
});

await phone.quit();
finish();
