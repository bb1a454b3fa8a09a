// Drives the real page in Debian's Chromium against two real back ends in the lab: the desktop
// in browser mode on one host and a Linux phone in browser mode on another. Each browser runs
// inside its host's network namespace (through a wrapper that enters it), so each page reaches
// its own back end on that host's loopback.
//
//   node page_browser.mjs CASE OUT_DIR   with the environment:
//     DESK_URL, PHONE_URL            the URLs the programs printed (with #token=…)
//     DESK_CHROMIUM, PHONE_CHROMIUM  wrappers that start Chromium inside each host
//   CASE: "list"  connect from the list of discovered desktops, stream, mute, disconnect,
//                 and take the screenshots;
//         "code"  discovery's UDP is dropped: pair with the code the desktop page shows.
// Prints "ok: …" / "FAILED: …" lines and a closing "N passed, N failed".
import { chromium } from "playwright-core";

const [kase, outDir] = process.argv.slice(2);
const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"];
const WINDOW = { width: 640, height: 740 };
const PHONE = { width: 390, height: 844 };
const LANGS = ["en", "zh-CN", "ja", "ru"];

let passed = 0;
let failed = 0;
async function check(what, fn) {
  try {
    await fn();
    console.log(`ok: ${what}`);
    passed++;
  } catch (err) {
    console.log(`FAILED: ${what}: ${String(err?.message ?? err).split("\n")[0]}`);
    failed++;
  }
}
const expectTrue = (cond, message) => {
  if (!cond) throw new Error(message);
};

async function open(executablePath, url, viewport, path) {
  const browser = await chromium.launch({ executablePath, args: FLAGS, timeout: 60000 });
  const context = await browser.newContext({ viewport, locale: "en-US" });
  await context.addInitScript(() => localStorage.setItem("voxtrel.locale", "en"));
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const u = new URL(url);
  await page.goto(`${u.origin}${path}${u.hash}`);
  return { browser, page };
}

// A command through the page's own transport (same origin, same token).
const call = (page, command, args = {}) =>
  page.evaluate(
    async ([c, a]) => {
      const token = sessionStorage.getItem("voxtrel.bridge.token");
      const r = await fetch(`/api/invoke/${c}`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: JSON.stringify(a) });
      return r.json();
    },
    [command, args],
  );
const sessionState = async (page) => (await call(page, "get_core_snapshot")).session.state;
const waitState = async (page, states, ms = 20000) => {
  const deadline = Date.now() + ms;
  let s;
  while (Date.now() < deadline) {
    s = await sessionState(page);
    if (states.includes(s)) return s;
    await page.waitForTimeout(250);
  }
  throw new Error(`session stayed ${s}, wanted ${states.join("/")}`);
};

async function shoot(page, name, viewport, chooseLanguage) {
  for (const lang of LANGS) {
    await chooseLanguage(lang);
    for (const [size, vp] of [["window", WINDOW], ["phone", PHONE]]) {
      await page.setViewportSize(vp);
      await page.waitForTimeout(400);
      await page.screenshot({ path: `${outDir}/${name}-${lang}-${size}.png` });
    }
  }
  await chooseLanguage("en");
  await page.setViewportSize(viewport);
}
const deskLanguage = (page) => async (lang) => page.getByTestId("language-select").selectOption(lang);
const phoneLanguage = (page) => async (lang) => {
  await page.getByRole("button", { name: /^(Language|语言设置|言語|Язык)$/ }).first().click();
  const labels = { en: "English", "zh-CN": "简体中文", ja: "日本語", ru: "Русский" };
  await page.getByRole("dialog").getByText(labels[lang], { exact: true }).click();
};

const desk = await open(process.env.DESK_CHROMIUM, process.env.DESK_URL, WINDOW, "/desktop");
const phone = await open(process.env.PHONE_CHROMIUM, process.env.PHONE_URL, PHONE, "/");
try {
  let code = "";
  await check("the desktop page shows a six-digit pairing code and the QR text", async () => {
    code = (await desk.page.getByTestId("pairing-code").innerText()).trim();
    expectTrue(/^\d{6}$/.test(code), `code "${code}"`);
    const uri = await desk.page.getByTestId("pairing-qr").getAttribute("data-uri");
    expectTrue(uri?.startsWith("voxtrel://connect?ip=10.77.0.") && uri.includes(`code=${code}`), `uri ${uri}`);
  });
  await check("the phone page asks for consent, and accepting closes it", async () => {
    await phone.page.getByTestId("privacy-accept").click();
    await phone.page.getByTestId("privacy-accept").waitFor({ state: "detached" });
  });

  if (kase === "list") {
    await check("the phone lists the desktop and connects from the list", async () => {
      await phone.page.getByTestId("search").click();
      const candidate = phone.page.getByTestId("candidate").first();
      await candidate.waitFor({ timeout: 20000 });
      await candidate.getByRole("button").click();
      await phone.page.locator('[data-testid="session-area"][data-state="connected"]').waitFor({ timeout: 20000 });
    });
  } else {
    await check("with discovery's UDP dropped no desktop is listed", async () => {
      await phone.page.waitForTimeout(3000);
      expectTrue((await phone.page.getByTestId("candidate").count()) === 0, "a candidate was listed");
    });
    await check("the desktop's code typed into the phone pairs it through the TCP sweep", async () => {
      await phone.page.getByTestId("pairing-toggle").click();
      await phone.page.getByTestId("pairing-input").fill(`${code.slice(0, 3)}-${code.slice(3)}`);
      await phone.page.getByTestId("pairing-submit").click();
      try {
        await phone.page.locator('[data-testid="session-area"][data-state="connected"]').waitFor({ timeout: 30000 });
      } catch (err) {
        await phone.page.screenshot({ path: `${outDir}/failed-code-phone.png` });
        throw new Error(`${err.message.split("\n")[0]}; the phone shows: ${await phone.page.getByTestId("session-area").innerText()}`);
      }
    });
  }

  await check("the desktop page shows the session connected", async () => {
    await desk.page.getByTestId("session-status").getByText("Connected", { exact: true }).waitFor({ timeout: 15000 });
  });
  await check("the phone's tone reaches the desktop as a moving level", async () => {
    await desk.page.getByTestId("audio-chip").getByText("Audio streaming").waitFor({ timeout: 15000 });
    const seen = new Set();
    for (let i = 0; i < 30 && seen.size < 3; i++) {
      const db = (await desk.page.getByTestId("level-db").innerText()).trim();
      if (db !== "-80.0 dB") seen.add(db);
      await desk.page.waitForTimeout(150);
    }
    expectTrue(seen.size >= 3, `levels seen: ${[...seen].join(", ")}`);
  });

  if (kase === "list") {
    await shoot(desk.page, "desktop-connected", WINDOW, deskLanguage(desk.page));
    await shoot(phone.page, "phone-connected", PHONE, phoneLanguage(phone.page));
  }

  await check("mute on the phone shows on both pages", async () => {
    await phone.page.getByTestId("mute").click();
    await phone.page.locator('[data-testid="session-area"][data-state="muted"]').waitFor();
    await desk.page.getByTestId("session-status").getByText("Muted", { exact: true }).waitFor({ timeout: 15000 });
  });
  await check("unmute shows on both pages", async () => {
    await phone.page.getByTestId("mute").click();
    await phone.page.locator('[data-testid="session-area"][data-state="connected"]').waitFor();
    await desk.page.getByTestId("session-status").getByText("Connected", { exact: true }).waitFor({ timeout: 15000 });
  });
  await check("disconnecting from the phone leaves both sessions disconnected", async () => {
    await phone.page.getByTestId("disconnect").click();
    await waitState(phone.page, ["disconnected"]);
    await waitState(desk.page, ["disconnected"]);
    await phone.page.locator('[data-testid="session-area"][data-state="disconnected"]').waitFor();
  });
  if (kase === "list") {
    await desk.page.screenshot({ path: `${outDir}/desktop-after-disconnect-en-window.png` });
  }
} finally {
  await desk.browser.close().catch(() => {});
  await phone.browser.close().catch(() => {});
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
