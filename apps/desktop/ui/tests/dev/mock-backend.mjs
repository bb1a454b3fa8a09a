// Development aid only: serves the built page and a canned imitation of the HTTP command API on
// loopback, so that screens can be looked at before the real back ends run. Never used by the
// tests, which run against the real programs.
//   node tests/dev/mock-backend.mjs PORT SCENE   (SCENE: pairing | connected | phone)
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const port = Number(process.argv[2] ?? 38299);
const scene = process.argv[3] ?? "pairing";
const dist = new URL("../../../dist/", import.meta.url).pathname;
const phone = scene.startsWith("phone");
const connected = scene === "connected" || scene === "phone-connected" || scene === "video";
const video = scene === "video";

const device = (id, name, platform) => ({
  deviceId: id, deviceName: name, role: platform === "ios" ? "mobile" : "desktop", platform,
  appVersion: "0.1.30", protocolVersion: "1", locale: null, capabilities: [],
});
const desk = { device: device("desktop-1a2b3c4d5e6f@10.77.0.2", "Voxtrel (linux)", "linux"), network: { kind: "lan_wifi", name: "LAN Discovery", ipv4: "10.77.0.2" }, services: { controlPort: 38218, audioPort: 38219, videoPort: 38220 }, sessionState: "idle", availableMethods: ["lan_auto"], lastSeenMs: 1 };
const local = phone ? device("ios-0a1b2c3d4e5f", "Voxtrel Linux Phone", "ios") : device("desktop-1a2b3c4d5e6f", "Voxtrel (linux)", "linux");
const snapshot = {
  localDevice: local,
  discovery: { localDevice: local, candidates: phone ? (connected || scene === "phone-list" ? [desk] : []) : connected ? [{ ...desk, device: device("ios-0a1b2c3d4e5f@10.77.0.3", "Voxtrel Linux Phone", "ios"), network: { kind: "lan_wifi", name: null, ipv4: "10.77.0.3" } }] : [] },
  session: { state: connected ? "connected" : "idle", selectedDeviceId: connected ? (phone ? desk.device.deviceId : "ios-0a1b2c3d4e5f@10.77.0.3") : null, sessionId: connected ? "session-1" : null, method: null, muted: false, lastError: null },
};
const bands = Array.from({ length: 28 }, (_, i) => Math.max(0, 0.7 * Math.exp(-((i - 8) ** 2) / 40)));
const audio = {
  transportConnected: connected, streaming: connected, framesSent: 0, framesReceived: 1200, bytesSent: 0, bytesReceived: 0,
  lastSequence: null, lastTimestampMs: null, lastPeakLevel: connected ? 0.42 : 0, dominantFrequencyHz: 440,
  spectrumBands: connected ? bands : [], sampleRate: 48000, channels: 1, lastError: null,
  virtualDeviceName: null, virtualDriverReady: false,
  virtualDriverIssue: "Voxtrel Microphone was not detected. Create it with one click, then choose Voxtrel Microphone as the microphone in your meeting app.",
  playbackActive: connected, playbackBufferedFrames: 0, playbackFramesRendered: 0, playbackUnderruns: 0, playbackSampleRate: 48000,
  playbackChannels: 1, estimatedLatencyMs: 54, playbackTargetLatencyMs: 42, playbackDroppedFrames: 0,
  localPlaybackEnabled: false, localPlaybackActive: false, inputGainPercent: 100,
  lowLatencyMode: false, targetBufferMs: 0, driftPpm: 0,
};
// The low-latency switch changes the canned status as the back end would (figures made up).
const setLowLatency = ({ enabled }) => {
  Object.assign(audio, enabled ? { lowLatencyMode: true, targetBufferMs: 12, driftPpm: 3.4 } : { lowLatencyMode: false, targetBufferMs: 0, driftPpm: 0 });
  return audio;
};
const answers = {
  app_overview: { appName: "Voxtrel", targetPlatform: phone ? "ios" : "linux", transportMode: "lan / low latency", frontend: "react", backend: "c++" },
  get_core_snapshot: snapshot, poll_core_snapshot: snapshot, get_audio_status: audio,
  get_video_status: { transportConnected: video, streaming: video, framesReceived: 0, bytesReceived: 0, lastSequence: null, lastTimestampMs: null, width: video ? 540 : 0, height: video ? 960 : 0, frameRate: video ? 15 : 0, lastError: null },
  get_connection_info: { pairingCode: "004213", ipv4: "10.77.0.2", controlPort: 38218, audioPort: 38219, videoPort: 38220 },
  // Connected: no v4l2loopback device and no frame yet; streaming video: both there.
  get_linux_camera_setup: {
    frameFile: "/run/user/1000/voxtrel/virtual-camera-frame.shared", frameState: video ? "ready" : "missing", width: 540, height: 960, pixelFormat: "nv12",
    loopbackDevices: video ? [{ path: "/dev/video11", name: "Voxtrel Camera" }] : [], device: video ? "/dev/video11" : null,
  },
  system_preferred_languages: [], shell_app_version: "0.1.30", shell_check_update: null, shell_is_maximized: false,
  check_mobile_environment: { hasIpv4: true, ipv4: "10.77.0.3", socketBound: true, broadcastSent: true, localNetworkAccess: true, issueCode: null },
};
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

createServer(async (req, res) => {
  const url = new URL(req.url, "http://localhost");
  if (url.pathname.startsWith("/api/invoke/")) {
    const name = url.pathname.slice("/api/invoke/".length);
    if (name === "get_video_preview") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.end(Buffer.alloc(8));
      return;
    }
    let body = "";
    for await (const chunk of req) body += chunk;
    const reply = name === "set_low_latency_mode" ? setLowLatency(JSON.parse(body || "{}")) : name in answers ? answers[name] : null;
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(reply));
    return;
  }
  const path = normalize(url.pathname).replace(/^\/+/, "");
  const file = join(dist, path && !path.startsWith("..") && extname(path) ? path : "index.html");
  try {
    const body = await readFile(file);
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
}).listen(port, "127.0.0.1");
