// A browser phone that streams for the measurements: Debian's Chromium (through a wrapper that
// enters the phone host's namespace), phone-sized, fake camera at 30 fps and a tone WAV as the
// microphone, opens the desktop's phone page with the code in its address, turns the front
// camera on and streams for SECONDS. Prints "streaming" once the page says it is connected.
//
//   node browser_phone_stream.mjs URL SECONDS   with PHONE_CHROMIUM, SPKI, TONE_WAV set
import { createRequire } from "node:module";

const require = createRequire(`${process.env.UI_DIR}/package.json`);
const { chromium } = require("playwright-core");
const [url, seconds] = process.argv.slice(2);
const env = process.env;
const browser = await chromium.launch({
  executablePath: env.PHONE_CHROMIUM,
  timeout: 60000,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream=fps=30", `--use-file-for-fake-audio-capture=${env.TONE_WAV}`,
    `--ignore-certificate-errors-spki-list=${env.SPKI}`],
});
const context = await browser.newContext({
  viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: "en-US",
  userAgent: "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36",
});
const page = await context.newPage();
page.setDefaultTimeout(30000);
await page.goto(url);
await page.getByTestId("certificate-continue").click();
await page.getByTestId("privacy-accept").click();
await page.getByTestId("microphone-allow").click();
await page.locator('[data-testid=session-area][data-state=connected]').waitFor();
await page.getByTestId("camera-user").click();
console.log("streaming");
await page.waitForTimeout(Number(seconds) * 1000);
await browser.close();
