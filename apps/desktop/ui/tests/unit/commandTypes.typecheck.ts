// Checked by `tsc --noEmit` (and so by `npm run build`), never run: the typed `invoke` takes its
// names, arguments and results from the command map. Each `@ts-expect-error` fails the check
// when the call it marks would compile, e.g. once `invoke` takes any text again.
import { invoke, invokeBytes } from "../../src/api/bridge";
import type { AudioStatus, CoreSnapshot } from "../../src/api/types";

export async function typedCalls(): Promise<void> {
  const snapshot: CoreSnapshot = await invoke("poll_core_snapshot");
  const audio: AudioStatus = await invoke("set_input_gain_percent", { percent: 150 });
  const bytes: Uint8Array = await invokeBytes("get_video_preview", { afterSequence: null });
  await invoke("stop_audio_stream"); // every argument optional: none given
  await invoke("connect_to_candidate", { deviceId: "d", code: "123456" });
  void [snapshot, audio, bytes];

  // @ts-expect-error a name no table answers
  await invoke("shell_install_update_and_restart");
  // @ts-expect-error a required argument missing
  await invoke("connect_with_pairing_code");
  // @ts-expect-error an argument of the wrong type
  await invoke("set_input_gain_percent", { percent: "150" });
  // @ts-expect-error arguments for a command that takes none
  await invoke("get_audio_status", { verbose: true });
  // @ts-expect-error the preview answers bytes, not JSON
  await invoke("get_video_preview", {});
  // @ts-expect-error a JSON command through the bytes call
  await invokeBytes("get_audio_status");
  // @ts-expect-error the result's type comes from the map
  const wrong: AudioStatus = await invoke("get_core_snapshot");
  void wrong;
}
