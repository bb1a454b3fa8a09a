// The controller's and the desktop screen's rules, as pure functions: failures to texts, the
// selected candidate, derived values, the meter, driver and update texts, preferences.
import { describe, expect, it } from "vitest";
import type { CoreSnapshot, DiscoveryCandidate } from "../../src/api/types";
import {
  TIMING,
  audioPollPeriod,
  errorText,
  gainLevelKey,
  latencyShown,
  levelDb,
  levelOf,
  meterBars,
  parseStoredGain,
  previewSequence,
  qrUri,
  selectedCandidate,
  sessionStatusKey,
  startupSteps,
  translateDriverText,
  updateFailureText,
} from "../../src/controller/statusRules";
import type { AudioStatus } from "../../src/api/types";

const audio = (over: Partial<AudioStatus>): AudioStatus => ({ ...({} as AudioStatus), ...over });

describe("errorText", () => {
  it.each([
    [new Error("配对码格式无效。"), "配对码格式无效。"],
    [{ name: "TypeError", message: "boom" }, "TypeError: boom"],
    [{ name: "Rejected", code: 401 }, "Rejected: 401"],
    [{ name: "", message: "only message" }, "only message"],
    [{}, "fallback"],
    ["plain text", "plain text"],
    ["", "fallback"],
    [null, "fallback"],
    [42, "fallback"],
  ])("%j gives %j", (failure, expected) => {
    expect(errorText(failure, "fallback")).toBe(expected);
  });
});

const candidate = (deviceId: string, ipv4: string | null): DiscoveryCandidate => ({
  device: { deviceId, deviceName: `name of ${deviceId}` } as DiscoveryCandidate["device"],
  network: { kind: "lan_wifi", name: null, ipv4 },
  services: null,
  sessionState: "idle",
  availableMethods: [],
  lastSeenMs: 0,
});
const snapshotWith = (selected: string | null, candidates: DiscoveryCandidate[]): CoreSnapshot =>
  ({
    session: { state: "connected", selectedDeviceId: selected, sessionId: null, method: null, muted: false, lastError: null },
    discovery: { candidates },
  }) as unknown as CoreSnapshot;

describe("selectedCandidate", () => {
  const list = [candidate("desktop-aa@10.0.0.5", "10.0.0.5"), candidate("desktop-bb@10.0.0.6", "10.0.0.6")];
  it.each([
    ["desktop-bb@10.0.0.6", "desktop-bb@10.0.0.6"], // exact id
    ["desktop-old@10.0.0.5", "desktop-aa@10.0.0.5"], // address after the last "@"
    ["tcp-10.0.0.6", "desktop-bb@10.0.0.6"], // address after "tcp-"
    ["nobody@10.9.9.9", null],
    [null, null],
  ])("selected %j picks %j", (selected, expected) => {
    expect(selectedCandidate(snapshotWith(selected, list))?.device.deviceId ?? null).toBe(expected);
  });
});

describe("derived values", () => {
  it("latency prefers the estimate, then the target, then 0", () => {
    expect(latencyShown(audio({ estimatedLatencyMs: 55, playbackTargetLatencyMs: 42 }))).toBe(55);
    expect(latencyShown(audio({ estimatedLatencyMs: 0, playbackTargetLatencyMs: 42 }))).toBe(42);
    expect(latencyShown(null)).toBe(0);
  });
  it("the level is the stream's peak while it streams, none once it ended", () => {
    expect(levelOf(audio({ streaming: true, lastPeakLevel: 0.4 }))).toBe(0.4);
    expect(levelOf(audio({ streaming: true, lastPeakLevel: 1.7 }))).toBe(1);
    expect(levelOf(audio({ streaming: true, lastPeakLevel: Number.NaN }))).toBe(0);
    // The last stream's peak stays in the status until the next stream's first frame.
    expect(levelOf(audio({ streaming: false, lastPeakLevel: 0.4 }))).toBe(0);
    expect(levelOf(null)).toBe(0);
  });
  it("level in decibels with one decimal, -80 near silence", () => {
    expect(levelDb(1)).toBe("0.0");
    expect(levelDb(0.5)).toBe("-6.0");
    expect(levelDb(0.0001)).toBe("-80.0");
  });
  it.each([
    ["discovering", "session.status.discovering"],
    ["pairing", "session.status.connecting"],
    ["connecting", "session.status.connecting"],
    ["reconnecting", "session.status.reconnecting"],
    ["connected", "session.status.connected"],
    ["muted", "session.status.muted"],
    ["error", "session.status.error"],
    ["disconnected", "session.status.error"],
    ["idle", "session.status.idle"],
    [undefined, "session.status.idle"],
  ])("state %s shows %s", (state, key) => {
    expect(sessionStatusKey(state)).toBe(key);
  });
  it("the audio poll runs at 80 ms while streaming, 800 ms otherwise", () => {
    expect(audioPollPeriod(audio({ streaming: true }))).toBe(80);
    expect(audioPollPeriod(audio({ streaming: false }))).toBe(800);
    expect(audioPollPeriod(null)).toBe(800);
    expect(TIMING.statusPollDelayMs).toBe(1200);
    expect(TIMING.snapshotPollMs).toBe(1000);
    expect(TIMING.autoConnectDelayMs).toBe(900);
  });
  it("start-up steps follow overview, snapshot, audio and (Windows) camera", () => {
    const states = (o: Partial<Parameters<typeof startupSteps>[0]>) =>
      startupSteps({ platform: "linux", hasOverview: false, hasSnapshot: false, hasAudio: false, hasCamera: false, ...o }).map((s) => s.state);
    expect(states({})).toEqual(["active", "pending", "complete"]);
    expect(states({ hasOverview: true, hasSnapshot: true })).toEqual(["complete", "active", "complete"]);
    expect(states({ platform: "windows", hasOverview: true, hasSnapshot: true, hasAudio: true })).toEqual(["complete", "complete", "active"]);
    expect(states({ platform: "windows" })).toEqual(["active", "pending", "pending"]);
  });
});

describe("meterBars", () => {
  it("idle bars rise gently and are dim", () => {
    const { heights, opacity } = meterBars(8, 0.9, [], false);
    expect(heights).toEqual([18, 18, 20, 22, 24, 26, 28, 30]);
    expect(opacity).toBe(0.42);
  });
  it("a spectrum is interpolated across the bars", () => {
    const { heights, opacity } = meterBars(3, 0, [0, 1], true);
    // positions 0, 0.5, 1 -> s = 0, 0.5, 1
    expect(heights).toEqual([10, Math.round((0.08 + Math.pow(0.5, 0.62) * 0.92) * 100), 100]);
    expect(opacity).toBe(0.92);
  });
  it("without a spectrum the level drives the bars, at least 0.12", () => {
    const quiet = meterBars(4, 0, [0, 0], true).heights;
    const floor = meterBars(4, 0.12, undefined, true).heights;
    expect(quiet).toEqual(floor);
    expect(meterBars(4, 1, undefined, true).heights.every((h) => h >= 18 && h <= 100)).toBe(true);
  });
  it("one bar reads the first band", () => {
    expect(meterBars(1, 0, [1, 0], true).heights).toEqual([100]);
  });
});

describe("translateDriverText", () => {
  const long = "x".repeat(100);
  it.each([
    ["  ", "linux", null],
    ["BlackHole 2ch was not detected. Install it.", "macos", "desktop.driver.missingMacos"],
    ["未检测到 BlackHole 2ch。", "macos", "desktop.driver.missingMacos"],
    ["vb-cable (cable input) was not detected", "windows", "desktop.driver.missingWindows"],
    ["osascript failed", "macos", "desktop.driver.installFailedMacos"],
    ["Homebrew 安装失败", "macos", "desktop.driver.installFailedMacos"],
    ["已取消安装", "macos", "desktop.driver.installCancelled"],
    ["User canceled.", "macos", "desktop.driver.installCancelled"],
    [long, "macos", "desktop.driver.installFailedMacos"],
    ["0:12: execution error", "macos", "desktop.driver.installFailedMacos"],
    [
      "Voxtrel Microphone was not detected. Create it with one click, then choose Voxtrel Microphone as the microphone in your meeting app.",
      "linux",
      "desktop.driver.missingLinux",
    ],
    [long, "linux", "desktop.driver.installFailedLinux"],
  ])("%j on %s gives %j", (text, platform, key) => {
    const m = translateDriverText(text, platform as "linux");
    expect(m === null ? null : "key" in m ? m.key : "text" in m ? m.text : m.backEnd.message).toBe(key);
  });
  it("names the overriding output device, in English and Chinese", () => {
    for (const text of [
      "Current output device `Speakers` is not Voxtrel Virtual Microphone. It can be used for playback only and cannot form the formal virtual microphone loop.",
      "当前输出设备 `Speakers` 不是虚拟麦克风。",
      "目前輸出裝置 `Speakers` 不是虛擬麥克風。",
    ]) {
      expect(translateDriverText(text, "linux")).toEqual({ key: "desktop.driver.manualOverride", values: { name: "Speakers" } });
    }
  });
  it("keeps a short unknown text as it is", () => {
    expect(translateDriverText(" Audio server not running. ", "linux")).toEqual({ text: "Audio server not running." });
  });
});

describe("updateFailureText", () => {
  it("a missing platform package has its own text", () => {
    for (const text of ["None of the fallback platforms", 'platforms" object', "linux-x86_64 missing", "No asset WERE FOUND IN THE RESPONSE"])
      expect(updateFailureText(text)).toEqual({ key: "desktop.update.platformUnavailable" });
  });
  it("long errors are cut to 41 characters and an ellipsis, white space collapsed", () => {
    const sixty = "e".repeat(30) + "   \n " + "f".repeat(30);
    const m = updateFailureText(sixty);
    expect(m).toEqual({ key: "desktop.update.checkFailed", values: { error: `${"e".repeat(30)} ${"f".repeat(10)}…` } });
    expect(updateFailureText("x".repeat(42))).toEqual({ key: "desktop.update.checkFailed", values: { error: "x".repeat(42) } });
    expect(updateFailureText("  ")).toEqual({ key: "desktop.update.checkFailedGeneric" });
  });
});

describe("preferences, QR text and preview bytes", () => {
  it("stored gain counts only as one of the five options", () => {
    expect(parseStoredGain("150")).toBe(150);
    expect(parseStoredGain("130")).toBeNull();
    expect(parseStoredGain("abc")).toBeNull();
    expect(parseStoredGain(null)).toBeNull();
  });
  it.each([
    [100, "desktop.inputGain.standard"],
    [125, "desktop.inputGain.enhanced"],
    [150, "desktop.inputGain.enhanced"],
    [175, "desktop.inputGain.strong"],
    [200, "desktop.inputGain.max"],
  ])("gain %d is %s", (percent, key) => expect(gainLevelKey(percent)).toBe(key));
  it("the QR text carries address, ports and code, the video port only when known", () => {
    const info = { pairingCode: "004213", ipv4: "10.77.0.2", controlPort: 38218, audioPort: 38219, videoPort: null };
    expect(qrUri(info)).toBe("voxtrel://connect?ip=10.77.0.2&controlPort=38218&audioPort=38219&code=004213");
    expect(qrUri({ ...info, videoPort: 40000 })).toBe(
      "voxtrel://connect?ip=10.77.0.2&controlPort=38218&audioPort=38219&code=004213&videoPort=40000",
    );
    expect(qrUri({ ...info, ipv4: null })).toBeNull();
  });
  it("a preview answer of 8 bytes or fewer has no frame", () => {
    expect(previewSequence(new Uint8Array(8))).toBeNull();
    const bytes = new Uint8Array([0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xff, 0xd8]);
    expect(previewSequence(bytes)).toBe(0x0102n);
  });
});
