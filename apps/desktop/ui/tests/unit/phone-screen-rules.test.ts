// The phone screen's rules: state texts, back-end error texts, the environment report, the
// footer line, candidate lines and the pairing-code field.
import { describe, expect, it } from "vitest";
import type { AudioStatus, CoreSnapshot, LanCapabilityReport } from "../../src/api/types";
import type { Message } from "../../src/controller/statusRules";
import {
  buildEnvironment,
  candidateAddress,
  candidateIcon,
  candidatePlatformName,
  connectedDesktop,
  footerParts,
  isTabletLayout,
  localNetworkText,
  mapBackendText,
  pairingDigits,
  sessionErrorText,
  stateMessage,
  stateView,
  wifiText,
} from "../../src/mobile/phoneScreenRules";

const lan = (over: Partial<LanCapabilityReport>): LanCapabilityReport => ({
  hasIpv4: true, ipv4: "10.77.0.3", socketBound: true, broadcastSent: true, localNetworkAccess: true, issueCode: null, ...over,
});
const env = (l: LanCapabilityReport | null, over: Partial<Parameters<typeof buildEnvironment>[0]> = {}) =>
  buildEnvironment({ micState: "granted", lan: l, online: true, devServerRequired: false, devServerReachable: true, ...over });

describe("pairing code field", () => {
  it.each([
    ["12-34 56", "123456"],
    ["a1b2c3d4e5f6g7", "123456"],
    ["123", "123"],
    ["", ""],
  ])("%j keeps %j", (input, digits) => expect(pairingDigits(input)).toBe(digits));
});

describe("back-end texts", () => {
  it.each([
    ["Pairing was rejected by peer.", { key: "mobile.error.pairingRejected" }],
    [" No device was discovered before timeout. ", { key: "mobile.error.discoveryTimeout" }],
    ["network unavailable", { key: "mobile.error.networkUnavailable" }],
    ["Network unavailable", { key: "mobile.error.networkUnavailable" }],
    ["Stop audio stream failed.", { key: "mobile.error.stopAudioFailed" }],
    ["Audio chunk upload failed.", { key: "mobile.error.audioChunkUploadFailed" }],
    ["Something else entirely.", { text: "Something else entirely." }],
  ])("%j", (text, expected) => expect(mapBackendText(text)).toEqual(expected));

  it("the message is the session error, then the audio error, then the controller's, else the default", () => {
    const snap = (message: string | null) =>
      ({ session: { lastError: message === null ? null : { code: "x", message, retryable: true, detail: null } } }) as unknown as CoreSnapshot;
    const audio = (lastError: string | null) => ({ lastError }) as AudioStatus;
    const view = stateView("error", null);
    expect(stateMessage(snap("Pairing was rejected by peer."), audio("a"), "c", view)).toEqual({ key: "mobile.error.pairingRejected" });
    expect(stateMessage(snap(null), audio("audio broke"), "c", view)).toEqual({ text: "audio broke" });
    expect(stateMessage(snap(""), audio(null), "controller", view)).toEqual({ text: "controller" });
    expect(stateMessage(null, null, null, view)).toEqual({ key: "mobile.subtitle.disconnected" });
    expect(stateMessage(null, null, null, stateView("idle", null))).toEqual({ key: "mobile.home.statusHintIdle" });
  });

  it("a session or audio error with a code is shown by its code; a text the page knows keeps its key", () => {
    const lost = "与对端的控制连接已断开，请重新连接。";
    const snap = { session: { lastError: { code: "network_unavailable", message: lost, retryable: true, detail: null }, lastErrorCode: "control_lost", lastErrorParams: {} } } as unknown as CoreSnapshot;
    const view = stateView("error", null);
    expect(stateMessage(snap, null, null, view)).toEqual({ backEnd: { message: lost, code: "control_lost", params: {} } });
    const audio = { lastError: "当前没有可用的音频连接。", lastErrorCode: "no_audio_connection", lastErrorParams: {} } as unknown as AudioStatus;
    expect(stateMessage(null, audio, "c", view)).toEqual({ backEnd: { message: "当前没有可用的音频连接。", code: "no_audio_connection", params: {} } });
    expect(mapBackendText("Pairing was rejected by peer.", "unexpected", { detail: "Pairing was rejected by peer." })).toEqual({ key: "mobile.error.pairingRejected" });
  });
});

describe("the desktop's refusal of a request without the code", () => {
  const error = (code: string, message: string, detail: string | null) => ({ code, message, retryable: true, detail });
  it.each([
    ["denied", error("pairing_rejected", "Pairing was rejected by peer.", "denied"), { key: "mobile.error.pairingDenied" }],
    ["timed out", error("pairing_rejected", "Pairing was rejected by peer.", "timed out"), { key: "mobile.error.pairingTimedOut" }],
    ["replaced by a phone with the code", error("pairing_rejected", "Pairing was rejected by peer.", "replaced"), { key: "mobile.error.pairingRejected" }],
    ["no detail", error("pairing_rejected", "Pairing was rejected by peer.", null), { key: "mobile.error.pairingRejected" }],
    ["another code with that detail", error("invalid_pairing_code", "Invalid pairing code.", "denied"), { text: "Invalid pairing code." }],
  ])("%s", (_, e, expected) => {
    expect(sessionErrorText(e)).toEqual(expected);
    const snap = { session: { lastError: e } } as unknown as CoreSnapshot;
    expect(stateMessage(snap, null, null, stateView("error", null))).toEqual(expected);
  });

  it("a held request shows the waiting texts while pairing, and only then", () => {
    expect(stateView("pairing", "Desk", true)).toEqual({
      badge: { key: "mobile.badge.connecting" },
      title: { key: "mobile.approval.title" },
      subtitle: "mobile.approval.subtitle",
      defaultMessage: "mobile.approval.hint",
    });
    expect(stateView("connected", "Desk", true)).toEqual(stateView("connected", "Desk"));
    expect(stateView("error", null, true)).toEqual(stateView("error", null));
  });
});

describe("state presentation", () => {
  it.each([
    ["discovering", null, "mobile.badge.searching", "mobile.title.searching", "mobile.subtitle.searching"],
    ["pairing", "Desk", "mobile.badge.connecting", "Desk", "mobile.subtitle.connecting"],
    ["connected", "Desk", "Desk", "Desk", "mobile.subtitle.connected"],
    ["muted", null, null, "mobile.title.muted", "mobile.subtitle.muted"],
    ["reconnecting", "Desk", "mobile.badge.reconnecting", "mobile.title.reconnecting", "mobile.subtitle.reconnecting"],
    ["disconnected", "Desk", "mobile.badge.disconnected", "mobile.title.disconnected", "mobile.subtitle.disconnected"],
    ["idle", "Desk", null, "session.status.idle", "mobile.subtitle.ready"],
  ] as const)("%s", (state, name, badge, title, subtitle) => {
    const v = stateView(state, name);
    const show = (m: Message | null) => (m === null ? null : "key" in m ? m.key : "text" in m ? m.text : m.backEnd.message);
    expect([show(v.badge), show(v.title), v.subtitle]).toEqual([badge, title, subtitle]);
  });

  it("footer parts per state", () => {
    const msg = { text: "why" };
    const keys = (parts: ReturnType<typeof footerParts>) => parts.map((m) => ("key" in m ? m.key : "text" in m ? m.text : m.backEnd.message));
    expect(keys(footerParts("idle", null, false, msg))).toEqual(["mobile.home.statusHintIdle"]);
    expect(keys(footerParts("discovering", null, false, msg))).toEqual(["session.status.discovering", "mobile.message.scanningDesktops"]);
    expect(keys(footerParts("connected", "Desk", true, msg))).toEqual(["Desk", "mobile.home.audioLive"]);
    expect(keys(footerParts("connected", null, false, msg))).toEqual(["session.status.connected"]);
    expect(keys(footerParts("muted", "Desk", true, msg))).toEqual(["Desk", "session.status.muted"]);
    expect(keys(footerParts("disconnected", null, false, msg))).toEqual(["common.notConnected", "why"]);
    expect(keys(footerParts("error", null, false, msg))).toEqual(["session.status.error", "why"]);
  });

  // The platform the desktop reports decides, its name never: a Windows computer named
  // "… (linux)" stays Windows.
  it.each([
    ["linux", "Lab Desk", "linux", "platform.linux", "linuxDesktop"],
    ["linux", "Voxtrel (linux)", "linux", "platform.linux", "linuxDesktop"],
    ["windows", "Voxtrel (linux)", "windows", "platform.windows", "monitor"],
    ["windows", "Office PC", "windows", "platform.windows", "monitor"],
    ["macos", "Mac (linux)", "macos", "platform.macOS", "monitor"],
    ["unknown", "Desktop (1.2.3.4)", null, "platform.desktop", "monitor"],
  ])("platform %s named %j: desktop %s, listed as %s with the %s glyph", (platform, deviceName, desktop, key, icon) => {
    const snap = {
      session: { selectedDeviceId: "d@1.2.3.4" },
      discovery: { candidates: [{ device: { deviceId: "d@1.2.3.4", deviceName, platform }, network: { ipv4: "1.2.3.4" } }] },
    } as unknown as CoreSnapshot;
    expect(connectedDesktop(snap)).toEqual({ name: deviceName, platform: desktop });
    expect(candidatePlatformName(platform)).toEqual({ key });
    expect(candidateIcon(platform)).toBe(icon);
  });

  it("candidate lines", () => {
    expect(candidatePlatformName("ios")).toEqual({ key: "platform.iPhone" });
    expect(candidatePlatformName("")).toEqual({ key: "platform.desktop" });
    expect(candidatePlatformName("haiku")).toEqual({ text: "haiku" });
    const cand = (ipv4: string | null, name: string | null) => ({ network: { kind: "lan_wifi", ipv4, name } }) as never;
    expect(candidateAddress(cand("10.0.0.2", "LAN"))).toEqual({ text: "10.0.0.2" });
    expect(candidateAddress(cand(null, "Manual"))).toEqual({ text: "Manual" });
    expect(candidateAddress(cand(null, null))).toEqual({ key: "mobile.networkLanLowLatency" });
  });
});

describe("environment report", () => {
  it("a report without localNetworkAccess counts broadcast and bind as ready", () => {
    const r = env(lan({ localNetworkAccess: undefined, broadcastSent: true, socketBound: true }));
    expect(r.localNetworkReady).toBe(true);
    expect(r.issues).toEqual([]);
    expect(env(lan({ localNetworkAccess: undefined, broadcastSent: true, socketBound: false })).localNetworkReady).toBe(false);
  });
  it("issues in order: microphone, wifi, local network, development server", () => {
    const r = env(lan({ hasIpv4: false, localNetworkAccess: false, issueCode: "bind_failed" }), {
      micState: "denied", devServerRequired: true, devServerReachable: false,
    });
    expect(r.issues).toEqual(["microphone", "wifi", "localNetwork", "devServer"]);
    expect(localNetworkText(r)).toBe("mobile.setup.issue.bind_failed");
  });
  it("without the probe the browser's online flag decides", () => {
    expect(env(null, { online: false }).issues).toEqual(["wifi"]);
    expect(env(null).localNetworkReady).toBe(true);
  });
  it("the local network and Wi-Fi texts", () => {
    const denied = env(lan({ localNetworkAccess: false, issueCode: null }));
    expect(denied.localNetworkIssue).toBe("local_network_denied");
    expect(localNetworkText(denied)).toBe("mobile.setup.issue.local_network_denied");
    expect(localNetworkText(env(lan({ localNetworkAccess: false, issueCode: "send_failed" })))).toBe("mobile.setup.issue.local_network_denied");
    expect(localNetworkText(env(lan({ localNetworkAccess: false, issueCode: "weird" })))).toBe("mobile.setup.localNetwork.body");
    expect(localNetworkText(env(lan({})))).toBe("mobile.env.localNetwork.okDetail");
    expect(wifiText(env(lan({})))).toEqual({ key: "mobile.env.wifi.okDetail", values: { ip: "10.77.0.3" } });
    expect(wifiText(env(lan({ hasIpv4: false })))).toEqual({ key: "mobile.setup.wifi.noIp" });
    expect(wifiText(env(null, { online: false }))).toEqual({ key: "mobile.setup.wifi.offline" });
  });
});

describe("tablet layout", () => {
  it.each([
    ["Mozilla/5.0 (iPad)", 0, "iPad", 390, 844, true],
    ["Mozilla/5.0 (Macintosh)", 5, "MacIntel", 390, 844, true],
    ["Android", 5, "Linux", 600, 960, true],
    ["Android", 5, "Linux", 800, 600, true],
    ["Android", 5, "Linux", 390, 844, false],
  ])("%s %d %s %dx%d", (ua, touch, platform, w, h, tablet) => {
    expect(isTabletLayout(ua, touch, platform, w, h)).toBe(tablet);
  });
});
