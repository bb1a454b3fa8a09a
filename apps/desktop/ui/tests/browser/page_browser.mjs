// Drives the real page in Debian's Chromium against two real back ends in the lab: the desktop
// in browser mode on one host and a Linux phone in browser mode on another. Each browser runs
// inside its host's network namespace (through a wrapper that enters it), so each page reaches
// its own back end on that host's loopback.
//
//   node page_browser.mjs CASE OUT_DIR   with the environment:
//     DESK_URL, PHONE_URL            the URLs the programs printed (with #token=…)
//     DESK_CHROMIUM, PHONE_CHROMIUM  wrappers that start Chromium inside each host
//   CASE: "list"  connect from the list of discovered desktops (a request without the code:
//                 the desktop page asks its user, a stale answer changes nothing, Allow pairs),
//                 stream, mute, disconnect, ask again and be denied, and take the screenshots;
//         "code"  discovery's UDP is dropped: pair with the code the desktop page shows; then
//                 stop the desktop's audio server (DESK_PULSE_PID) and install the one-click
//                 microphone in German: the banner says why in German (and, shot, in Russian).
//     DOC_SHOTS     also save the failure banner's screenshots there when set (docs/screenshots)
// In the "list" case the desktop page is also read in Japanese and German (waiting for a phone,
// its popover and dialogs, the question about a phone, the connected screen): no catalogue text
// may be left in English (language_text.mjs); a screenshot per language and size.
// Prints "ok: …" / "FAILED: …" lines and a closing "N passed, N failed".
import { copyFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { check, expectTrue, finish } from "./checks.mjs";
import { languageFaults } from "./language_text.mjs";

const [kase, outDir] = process.argv.slice(2);
const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"];
const WINDOW = { width: 640, height: 740 };
const PHONE = { width: 390, height: 844 };
const LANGS = ["en", "zh-CN", "ja", "ru"];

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
const awaitingApproval = (page) => page.locator('[data-testid="session-area"][data-awaiting-approval="true"]');

// The request is held 30 s: a few languages only, the desktop's dialog in the window's size and
// the phone's waiting screen in the phone's, both back in English afterwards.
async function shootApproval(name, deskPage, phonePage) {
  for (const lang of ["en", "zh-CN", "ru"]) {
    await deskLanguage(deskPage)(lang);
    await deskPage.waitForTimeout(300);
    await deskPage.screenshot({ path: `${outDir}/${name}-desktop-${lang}.png` });
  }
  await deskLanguage(deskPage)("en");
  for (const lang of ["en", "ja"]) {
    await phoneLanguage(phonePage)(lang);
    await phonePage.waitForTimeout(300);
    await phonePage.screenshot({ path: `${outDir}/${name}-phone-${lang}.png` });
  }
  await phoneLanguage(phonePage)("en");
}
const deskLanguage = (page) => async (lang) => page.getByTestId("language-select").selectOption(lang);
const phoneLanguage = (page) => async (lang) => {
  await page.getByRole("button", { name: /^(Language|语言设置|言語|Язык)$/ }).first().click();
  const labels = { en: "English", "zh-CN": "简体中文", ja: "日本語", ru: "Русский" };
  await page.getByRole("dialog").getByText(labels[lang], { exact: true }).click();
};

// The desktop page in Japanese and German: the texts of the screen as it is (`shown`: keys of
// texts it must hold), then of each of `opens` (a popover or dialog it opens, reads with the
// keys it must show, and closes), none left in English. Back in English afterwards.
const opensFeedback = ["feedback", async (page, read) => {
  await page.locator(".status-center button.link").hover();
  await page.locator(".status-center .popover").waitFor();
  await read(["desktop.feedback.title", "desktop.feedback.emailLabel", "desktop.feedback.qrHint"]);
  await page.locator(".status-center .qr-card").first().click();
  await page.locator(".qr-modal").waitFor();
  await read(["desktop.feedback.wechat"]);
  await page.locator(".qr-modal .modal-x").click();
  await page.mouse.move(0, 0);
}];
const opensPhoneDialog = ["phone-dialog", async (page, read) => {
  await page.locator(".download-btn").nth(1).click(); // Android: the phone page's QR code
  await page.locator(".modal").getByTestId("browser-phone").waitFor();
  await read(["desktop.browserPhone.hint"]);
  await page.locator(".modal .modal-x").click();
}];
const opensUpdates = ["updates", async (page, read) => {
  await page.locator(".status-right button.link").click(); // this build has no update source
  await page.locator(".modal .banner-buttons .primary").waitFor();
  await read(["desktop.update.noSourceTitle", "desktop.update.noSourceBody"]);
  await page.locator(".modal .banner-buttons .primary").click();
}];
async function readsJapaneseAndGerman(page, screen, shown, opens = []) {
  const left = [];
  try {
    for (const lang of ["ja", "de"]) {
      await deskLanguage(page)(lang);
      await page.locator(`html[lang="${lang}"]`).waitFor();
      await page.waitForTimeout(400);
      const read = async (keys) => left.push(...(await languageFaults(page, lang, keys)).map((line) => `${lang} ${line}`));
      await read(shown);
      for (const [size, vp] of [["window", WINDOW], ["phone", PHONE]]) {
        await page.setViewportSize(vp);
        const main = page.locator(".desktop-main");
        for (const [end, top] of [["", 0], ["-end", 1e6]]) {
          await main.evaluate((el, y) => el.scrollTo(0, y), top);
          await page.waitForTimeout(300);
          await page.screenshot({ path: `${outDir}/${screen}-${lang}-${size}${end}.png` });
        }
        await main.evaluate((el) => el.scrollTo(0, 0));
      }
      await page.setViewportSize(WINDOW);
      for (const [name, open] of opens) {
        let shot = 0;
        await open(page, async (keys) => {
          await read(keys);
          await page.screenshot({ path: `${outDir}/${screen}-${name}${++shot > 1 ? shot : ""}-${lang}.png` });
        });
      }
    }
  } finally {
    // A step that failed half-way leaves no dialog of its own over the next checks.
    for (const x of await page.locator(".modal .modal-x").all()) await x.click().catch(() => {});
    await page.setViewportSize(WINDOW);
    await deskLanguage(page)("en");
  }
  expectTrue(left.length === 0, `${left.length} faults: ${[...new Set(left)].join("; ")}`);
}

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
  // How soon is the unit tests' matter (under fake timers); here: the real page, server and browser.
  await check("a browser tab shows no window buttons; a tab without this run's token, or with another, says how to open the page, no start-up list", async () => {
    const buttons = await desk.page.locator(".titlebar button").count();
    expectTrue(buttons === 0, `${buttons} window buttons`);
    const origin = new URL(process.env.DESK_URL).origin;
    for (const [hash, title, shot] of [["", "This page needs the address Voxtrel prints", "token-missing"], ["#token=not-this-run", "This page’s key is not the running Voxtrel’s", "token-refused"]]) {
      const tab = await desk.page.context().newPage();
      try {
        await tab.goto(`${origin}/desktop${hash}`);
        const help = tab.getByTestId("token-help");
        await help.waitFor();
        const shown = (await help.locator("h2").innerText()).trim();
        expectTrue(shown === title, `title "${shown}" for "${hash}"`);
        expectTrue((await tab.locator(".startup").count()) === 0, `a start-up list for "${hash}"`);
        expectTrue((await help.locator("code").first().innerText()).trim() === "voxtrel_desktop --serve", "no command");
        await tab.screenshot({ path: `${outDir}/${shot}-en-window.png` });
      } finally {
        await tab.close();
      }
    }
  });
  if (kase === "list") {
    await check("waiting for a phone, the desktop page reads Japanese and German: its feedback, download and update texts too", () =>
      readsJapaneseAndGerman(desk.page, "language-waiting", ["desktop.status.waiting", "desktop.download.title", "desktop.micPick.nameLabel", "desktop.feedback.trigger"], [opensFeedback, opensPhoneDialog, opensUpdates]),
    );
  }
  await check("the phone page asks for consent, and accepting closes it", async () => {
    await phone.page.getByTestId("privacy-accept").click();
    await phone.page.getByTestId("privacy-accept").waitFor({ state: "detached" });
  });

  if (kase === "list") {
    await check("the phone lists the desktop as Linux with its microphone hint and asks from the list; its screen waits for the desktop's answer", async () => {
      await phone.page.getByTestId("search").click();
      const candidate = phone.page.getByTestId("candidate").first();
      await candidate.waitFor({ timeout: 20000 });
      // The desktop reports its platform as linux.
      const line = (await candidate.getByTestId("candidate-line").innerText()).trim();
      expectTrue(/^Linux · 10\.77\.0\.\d+$/.test(line), `candidate line "${line}"`);
      const hint = (await candidate.getByTestId("candidate-mic-hint").innerText()).trim();
      expectTrue(hint.startsWith("Choose Voxtrel Microphone"), `hint "${hint}"`);
      await candidate.getByRole("button").click();
      await awaitingApproval(phone.page).waitFor({ timeout: 10000 });
      await phone.page.getByText("Waiting for the desktop to allow this phone", { exact: true }).waitFor();
    });
    let pendingId = "";
    await check("the desktop page asks whether to allow the phone, by name and address", async () => {
      const title = desk.page.getByTestId("pairing-request-title");
      await title.waitFor({ timeout: 5000 });
      const text = (await title.innerText()).trim();
      expectTrue(/^Allow Voxtrel Linux Phone at 10\.77\.0\.\d+ to connect\?$/.test(text), `title "${text}"`);
      pendingId = (await call(desk.page, "get_pending_pairing"))?.pendingId ?? "";
      expectTrue(pendingId !== "", "no pending request through the command");
    });
    await shootApproval("approval-waiting", desk.page, phone.page);
    await check("the desktop's question about the phone reads Japanese and German", () =>
      readsJapaneseAndGerman(desk.page, "language-approval", ["desktop.pairingRequest.body", "desktop.pairingRequest.allow"]),
    );
    await check("an answer naming another request is refused and changes nothing", async () => {
      for (const allow of [true, false]) {
        const reply = await call(desk.page, "answer_pending_pairing", { pendingId: `${pendingId}x`, allow });
        expectTrue(typeof reply?.error === "string", `reply ${JSON.stringify(reply)}`);
      }
      expectTrue((await call(desk.page, "get_pending_pairing"))?.pendingId === pendingId, "the held request changed");
      expectTrue((await sessionState(phone.page)) === "pairing", "the phone's session moved");
      await desk.page.getByTestId("pairing-request-title").waitFor({ timeout: 1000 });
      await awaitingApproval(phone.page).waitFor({ timeout: 1000 });
    });
    await check("Allow closes the dialog and pairs the phone", async () => {
      await desk.page.getByTestId("pairing-allow").click();
      await desk.page.getByTestId("pairing-request-title").waitFor({ state: "detached", timeout: 5000 });
      await phone.page.locator('[data-testid="session-area"][data-state="connected"]').waitFor({ timeout: 20000 });
    });
    await check("answering the request already allowed is refused and leaves the phone connected", async () => {
      const reply = await call(desk.page, "answer_pending_pairing", { pendingId, allow: false });
      expectTrue(typeof reply?.error === "string", `reply ${JSON.stringify(reply)}`);
      expectTrue((await call(desk.page, "get_pending_pairing")) === null, "a request is still held");
      await desk.page.waitForTimeout(1200);
      expectTrue((await sessionState(phone.page)) === "connected", "the phone's session moved");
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
  await check("the camera card gives the commands for the devices the back end finds, and says what is missing", async () => {
    const card = desk.page.getByTestId("linux-camera-road");
    await card.waitFor({ timeout: 5000 });
    const setup = await call(desk.page, "get_linux_camera_setup");
    expectTrue(setup && Array.isArray(setup.loopbackDevices) && typeof setup.frameFile === "string", `setup ${JSON.stringify(setup)}`);
    const device = setup.device ?? "/dev/video10";
    const feed = (await card.getByTestId("linux-camera-feed").locator("code").innerText()).trim();
    expectTrue(feed === `voxtrel-camera raw | ffmpeg -f rawvideo -pix_fmt nv12 -s 540x960 -r 30 -i - -f v4l2 -pix_fmt yuv420p ${device}`, `feed "${feed}"`);
    // The card's own first reading may still be on its way.
    await card.locator('[data-testid="linux-camera-module"]:not([data-state="unknown"])').waitFor({ timeout: 5000 });
    const states = [await card.getByTestId("linux-camera-module").getAttribute("data-state"), await card.getByTestId("linux-camera-feed").getAttribute("data-state")];
    const expected = [setup.device ? "done" : "missing", setup.frameState === "ready" ? "done" : "missing"];
    expectTrue(states.join() === expected.join(), `steps ${states.join()} for ${JSON.stringify(setup)}`);
  });
  await check("the phone's tone reaches the desktop as a moving level", async () => {
    try {
      await desk.page.getByTestId("audio-chip").getByText("Audio streaming").waitFor({ timeout: 15000 });
    } catch (err) {
      const a = await call(phone.page, "get_audio_status");
      const d = await call(desk.page, "get_audio_status");
      await phone.page.screenshot({ path: `${outDir}/failed-audio-phone.png` });
      throw new Error(`${err.message.split("\n")[0]}; phone audio ${JSON.stringify(a)}; desk audio ${JSON.stringify(d)}`);
    }
    const seen = new Set();
    for (let i = 0; i < 30 && seen.size < 3; i++) {
      const db = (await desk.page.getByTestId("level-db").innerText()).trim();
      if (db !== "-80.0 dB") seen.add(db);
      await desk.page.waitForTimeout(150);
    }
    expectTrue(seen.size >= 3, `levels seen: ${[...seen].join(", ")}`);
  });

  if (kase === "list") {
    await check("connected, the desktop page reads Japanese and German: route guide, microphone hint, camera commands, feedback", () =>
      readsJapaneseAndGerman(desk.page, "language-connected", ["desktop.guide.kicker", "desktop.guide.title", "desktop.guide.audioTitle", "desktop.audioMonitor.title", "desktop.video.linuxRoadTitle"], [opensFeedback]),
    );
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
    await check("asked again and denied, the phone says the desktop refused it", async () => {
      const candidate = phone.page.getByTestId("candidate").first();
      await candidate.waitFor({ timeout: 20000 });
      await candidate.getByRole("button").click();
      await desk.page.getByTestId("pairing-request-title").waitFor({ timeout: 10000 });
      await desk.page.getByTestId("pairing-deny").click();
      await desk.page.getByTestId("pairing-request-title").waitFor({ state: "detached", timeout: 5000 });
      await phone.page.getByTestId("session-area").getByText("The desktop refused this phone.", { exact: false }).waitFor({ timeout: 10000 });
      const error = (await call(phone.page, "get_core_snapshot")).session.lastError;
      expectTrue(error?.code === "pairing_rejected" && error?.detail === "denied", `lastError ${JSON.stringify(error)}`);
      expectTrue(!["connected", "muted"].includes(await sessionState(desk.page)), "the desktop has a session");
      await phone.page.screenshot({ path: `${outDir}/approval-denied-phone-en.png` });
    });
  }
  if (kase === "code") {
    // The back end's text for a missing audio server (audio_server_missing) as each language
    // shows it: the catalogue's text, never the Chinese one, except in Simplified Chinese.
    const noServer = {
      "zh-CN": "没有找到正在运行的音频服务（PulseAudio 或 PipeWire），无法创建 Voxtrel Microphone。",
      de: "Es läuft kein Audioserver (PulseAudio oder PipeWire), daher kann Voxtrel Microphone nicht erstellt werden.",
      ru: "Звуковой сервер (PulseAudio или PipeWire) не запущен, поэтому создать Voxtrel Microphone нельзя.",
    };
    const banner = desk.page.getByTestId("driver-banner");
    const bannerSays = (text) => banner.locator(".banner-summary span").getByText(text, { exact: true }).waitFor({ timeout: 15000 });
    await check("with the desktop's audio server stopped, the one-click install fails in German", async () => {
      process.kill(Number(process.env.DESK_PULSE_PID), "SIGTERM");
      await deskLanguage(desk.page)("de");
      await banner.waitFor({ timeout: 10000 });
      await banner.hover();
      await banner.locator("button.primary").click();
      await bannerSays(noServer.de);
      const reply = await call(desk.page, "install_virtual_driver");
      expectTrue(reply?.code === "audio_server_missing" && reply?.error === noServer["zh-CN"], `reply ${JSON.stringify(reply)}`);
    });
    for (const lang of ["de", "ru", "zh-CN"]) {
      await check(`the failure banner reads ${lang}`, async () => {
        await deskLanguage(desk.page)(lang);
        await bannerSays(noServer[lang]);
        if (lang === "zh-CN") return;
        await banner.hover();
        await desk.page.waitForTimeout(400);
        const file = `desktop-linux-install-failed-${lang}.png`;
        await desk.page.screenshot({ path: `${outDir}/${file}` });
        if (process.env.DOC_SHOTS) copyFileSync(`${outDir}/${file}`, `${process.env.DOC_SHOTS}/${file}`);
      });
    }
    await deskLanguage(desk.page)("en");
  }
} finally {
  await desk.browser.close().catch(() => {});
  await phone.browser.close().catch(() => {});
}
finish();
