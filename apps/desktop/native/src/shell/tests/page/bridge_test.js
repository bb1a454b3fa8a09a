// Checks the window's bridge against the real back end and reports each result on the console
// (the test build writes console messages to standard output, where the window test reads them).
"use strict";

const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.voxtrel;
const results = document.getElementById("results");
let failures = 0;

function report(name, ok, detail) {
  if (!ok) failures += 1;
  const line = `BRIDGE-TEST ${ok ? "ok" : "fail"} ${name}${detail ? ": " + detail : ""}`;
  console.log(line);
  const item = document.createElement("li");
  item.className = ok ? "ok" : "fail";
  item.textContent = line.replace("BRIDGE-TEST ", "");
  results.appendChild(item);
}

function invoke(command, args) {
  return handler.postMessage({ command, args });
}

async function expectError(name, promise, check) {
  try {
    const value = await promise;
    report(name, false, "resolved with " + JSON.stringify(value));
  } catch (error) {
    const message = error && error.message !== undefined ? error.message : String(error);
    report(name, check(message), message);
  }
}

async function check(name, body) {
  try {
    const [ok, detail] = await body();
    report(name, ok, detail);
  } catch (error) {
    report(name, false, "threw " + (error && error.message ? error.message : String(error)));
  }
}

async function run() {
  if (!handler) {
    report("bridge present", false, "window.webkit.messageHandlers.voxtrel is missing");
    console.log("BRIDGE-TEST done 1");
    return;
  }
  await check("result", async () => {
    const overview = await invoke("app_overview", {});
    return [overview && overview.appName === "Voxtrel", JSON.stringify(overview)];
  });
  await check("no arguments", async () => {
    const languages = await invoke("system_preferred_languages");
    return [Array.isArray(languages), JSON.stringify(languages)];
  });
  // A rejection's text is the error record {error, code, params} as JSON.
  const record = (m) => {
    try {
      return JSON.parse(m);
    } catch {
      return {};
    }
  };
  await expectError("command error record", invoke("open_app_settings", {}), (m) => {
    const r = record(m);
    return r.error === "当前平台不支持打开应用设置页。" && r.code === "no_app_settings" &&
           JSON.stringify(r.params) === "{}";
  });
  await expectError("rejected arguments", invoke("set_input_gain_percent", { percent: 70000 }),
    (m) => record(m).code === "bad_arguments" && record(m).params.detail === record(m).error);
  await expectError("unknown command", invoke("no_such_command", {}),
    (m) => record(m).code === "unknown_command" && record(m).params.name === "no_such_command");
  await check("preview bytes", async () => {
    const response = await fetch("/api/invoke/get_video_preview", {
      method: "POST", body: JSON.stringify({ afterSequence: null }),
    });
    const bytes = new Uint8Array(await response.arrayBuffer());
    return [response.status === 200 && bytes.length <= 8 &&
            response.headers.get("Content-Type") === "application/octet-stream",
            `status ${response.status}, ${bytes.length} bytes, ${response.headers.get("Content-Type")}`];
  });
  await check("application version", async () => {
    const version = await invoke("shell_app_version");
    return [version === "0.1.30", JSON.stringify(version)];
  });
  await check("update check", async () => {
    // Built without an update endpoint: no source, which is not "up to date" (null).
    const update = await invoke("shell_check_update");
    return [update !== null && update.noUpdateSource === true, JSON.stringify(update)];
  });
  await check("corner radius", async () => {
    const square = await invoke("set_macos_window_corner_radius", { radius: 0 });
    const nan = await invoke("set_macos_window_corner_radius", { radius: NaN });
    const round = await invoke("set_macos_window_corner_radius", { radius: 12 });
    return [square === null && nan === null && round === null, "ok"];
  });
  await check("responsive while a command waits, then in order", async () => {
    // Pairing by code waits for discovery; the calls behind it finish after it, in order,
    // while the window's own operations answer at once.
    const started = performance.now();
    const finished = [];
    const track = (label, promise) => promise.then(
      () => finished.push(label), () => finished.push(label));
    const calls = [
      track("pairing", invoke("connect_with_pairing_code", { code: "000000" })),
      track("snapshot", invoke("get_core_snapshot")),
      track("overview", invoke("app_overview")),
      track("languages", invoke("system_preferred_languages")),
    ];
    const maximized = await invoke("shell_is_maximized");
    const shellMs = performance.now() - started;
    await Promise.all(calls);
    const totalMs = performance.now() - started;
    const order = finished.join(",");
    return [maximized === false && shellMs < 1000 && totalMs > 1000 &&
            order === "pairing,snapshot,overview,languages",
            `shell answered after ${Math.round(shellMs)} ms, all after ${Math.round(totalMs)} ms, order ${order}`];
  });
  console.log(`BRIDGE-TEST done ${failures}`);
}

window.addEventListener("voxtrel:window-resized", (event) => {
  console.log(`BRIDGE-TEST resized ${event.detail.width}x${event.detail.height} maximized=${event.detail.maximized}`);
});

run();
