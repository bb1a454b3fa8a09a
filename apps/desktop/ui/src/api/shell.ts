// Shell facilities besides the commands: the window, the version and the update check. They
// travel through the same bridge, named with the "shell_" prefix; in browser mode they answer
// harmlessly (no window, never maximized).
import { invoke } from "./bridge";
import type { NoUpdateSource, UpdateCheck } from "./types";

// Dispatched on `window` by the desktop window whenever its size or maximized state changes.
export const WINDOW_RESIZED_EVENT = "voxtrel:window-resized";

export const shell = {
  appVersion: () => invoke("shell_app_version"),
  checkUpdate: () => invoke("shell_check_update"),
  minimize: () => invoke("shell_minimize"),
  toggleMaximize: () => invoke("shell_toggle_maximize"),
  close: () => invoke("shell_close"),
  startDrag: () => invoke("shell_start_drag"),
  isMaximized: () => invoke("shell_is_maximized"),
};

// The update check's answer of a build without an update source (updates then come from the
// system's package manager): not "up to date", since nothing was checked.
export function isNoUpdateSource(answer: UpdateCheck): answer is NoUpdateSource {
  return answer !== null && (answer as Partial<NoUpdateSource>).noUpdateSource === true;
}
