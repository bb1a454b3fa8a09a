// Development aid: screenshots of a page at the window's and a phone's size, per language.
//   node tests/dev/shoot.mjs URL OUTDIR NAME [lang...]
import { chromium } from "playwright-core";

const [url, outDir, name, ...langs] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
for (const lang of langs.length ? langs : ["en"]) {
  for (const [size, viewport, mobile] of [["window", { width: 640, height: 740 }, false], ["phone", { width: 390, height: 844 }, true]]) {
    const ctx = await browser.newContext({ viewport, locale: lang, isMobile: mobile, deviceScaleFactor: 1 });
    await ctx.addInitScript(([l, consent]) => {
      localStorage.setItem("voxtrel.locale", l);
      if (!consent) localStorage.setItem("voxtrel.mobile.privacy_policy_version", "2027-01-05");
    }, [lang, !!process.env.SHOOT_CONSENT]);
    const page = await ctx.newPage();
    await page.goto(url);
    await page.waitForTimeout(2500);
    await page.screenshot({ path: `${outDir}/${name}-${lang}-${size}.png` });
    await ctx.close();
  }
}
await browser.close();
