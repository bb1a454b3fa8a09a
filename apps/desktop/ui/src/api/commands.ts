// Every command the page can call, with its arguments and its result (docs/COMMANDS.md for the
// program's commands, docs/BRIDGE.md for the window's and the browser phone's). The list is a
// value as well as a type: the typed `invoke` of the bridge takes its names, argument and result
// types from it, and the page's tests read its names to hold them against the program's command
// tables.
import type { Facing } from "./browserPhone/session";
import type {
  AppOverview,
  AudioOutputDevice,
  AudioStatus,
  ConnectionInfo,
  CoreSnapshot,
  DriverInstallResult,
  LanCapabilityReport,
  LinuxCameraSetup,
  PendingPairing,
  PhoneCamera,
  SendAudioChunkPayload,
  StartAudioStreamPayload,
  StopAudioStreamPayload,
  UpdateCheck,
  VideoStatus,
  VirtualCameraStatus,
} from "./types";

// Who answers a command: the desktop program (in its window, in browser mode, and, for the phone
// screen's commands, the browser phone's own back end too), or only the browser phone's back end.
export type CommandHome = "program" | "browserPhoneOnly";

// One command: where it is answered; `types` exists only for the type checker (never set).
export interface CommandEntry<Args, Result> {
  readonly home: CommandHome;
  readonly types?: { args: Args; result: Result };
}

// A command without arguments: nothing, or an empty object.
type None = Record<string, never>;

const program = <Args, Result>(): CommandEntry<Args, Result> => ({ home: "program" });
const browserPhoneOnly = <Args, Result>(): CommandEntry<Args, Result> => ({ home: "browserPhoneOnly" });

// The raw bytes of `get_video_preview`: an 8-byte little-endian sequence, then one JPEG.
export type Bytes = Uint8Array;

export const COMMANDS = {
  // Connection and session.
  get_core_snapshot: program<None, CoreSnapshot>(),
  poll_core_snapshot: program<None, CoreSnapshot>(),
  get_connection_info: program<None, ConnectionInfo>(),
  start_auto_connect: program<None, CoreSnapshot>(),
  connect_first_candidate: program<None, CoreSnapshot>(),
  connect_to_candidate: program<{ deviceId: string; code?: string | null }, CoreSnapshot>(),
  connect_with_pairing_code: program<{ code: string }, CoreSnapshot>(),
  connect_with_qr_uri: program<{ uri: string }, CoreSnapshot>(),
  disconnect_session: program<None, CoreSnapshot>(),
  toggle_mute: program<None, CoreSnapshot>(),
  get_pending_pairing: program<None, PendingPairing | null>(),
  answer_pending_pairing: program<{ pendingId: string; allow: boolean }, null>(),
  get_pairing_approval_required: program<None, boolean>(),
  set_pairing_approval_required: program<{ required: boolean }, null>(),
  check_mobile_environment: program<None, LanCapabilityReport>(),
  probe_mobile_local_network: program<None, LanCapabilityReport>(),

  // Audio.
  get_audio_status: program<None, AudioStatus>(),
  start_audio_stream: program<{ payload: StartAudioStreamPayload }, AudioStatus>(),
  stop_audio_stream: program<{ payload?: StopAudioStreamPayload | null }, AudioStatus>(),
  send_audio_chunk: program<{ payload: SendAudioChunkPayload }, AudioStatus>(),
  report_audio_frame_meta: program<{ payload: SendAudioChunkPayload }, null>(),
  set_input_gain_percent: program<{ percent: number }, AudioStatus>(),
  set_low_latency_mode: program<{ enabled: boolean }, AudioStatus>(),
  set_local_playback_enabled: program<{ enabled: boolean }, AudioStatus>(),
  set_audio_output_device: program<{ deviceName?: string | null }, null>(),
  get_audio_output_devices: program<None, AudioOutputDevice[]>(),

  // The virtual microphone.
  install_virtual_driver: program<None, DriverInstallResult>(),
  consume_pending_driver_install_result: program<None, DriverInstallResult | null>(),
  refresh_virtual_driver_binding: program<None, AudioStatus>(),

  // Video.
  get_video_status: program<None, VideoStatus>(),
  get_video_preview: program<{ afterSequence?: number | null }, Bytes>(),
  set_video_preview_enabled: program<{ enabled: boolean }, null>(),
  get_virtual_camera_status: program<None, VirtualCameraStatus>(),
  get_linux_camera_setup: program<None, LinuxCameraSetup>(),
  ensure_virtual_camera: program<{ name?: string | null }, VirtualCameraStatus>(),

  // The program.
  system_preferred_languages: program<None, string[]>(),
  app_overview: program<None, AppOverview>(),
  open_external_url: program<{ url: string }, null>(),
  set_macos_window_corner_radius: program<{ radius: number }, null>(),

  // Phone platform: fixed answers on the desktop, the capture in the phone mode.
  start_ios_native_capture: program<{ sampleRate: number }, AudioStatus | null>(),
  stop_ios_native_capture: program<None, AudioStatus>(),
  resume_ios_native_capture: program<None, boolean>(),
  ios_native_capture_active: program<None, boolean>(),
  ios_native_capture_desired: program<None, boolean>(),
  activate_ios_audio_session: program<None, null>(),
  deactivate_ios_audio_session: program<None, null>(),
  request_ios_microphone_permission: program<None, boolean>(),
  open_app_settings: program<None, null>(),

  // The window (answered by the shell itself, harmlessly in a browser).
  shell_app_version: program<None, string>(),
  shell_check_update: program<None, UpdateCheck>(),
  shell_minimize: program<None, null>(),
  shell_maximize: program<None, null>(),
  shell_unmaximize: program<None, null>(),
  shell_toggle_maximize: program<None, null>(),
  shell_close: program<None, null>(),
  shell_start_drag: program<None, null>(),
  shell_is_maximized: program<None, boolean>(),

  // The phone's camera, captured by the phone's browser.
  get_phone_camera: browserPhoneOnly<None, PhoneCamera>(),
  set_phone_camera: browserPhoneOnly<{ facing: Facing }, PhoneCamera>(),
} as const;

export type CommandMap = typeof COMMANDS;
export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = NonNullable<CommandMap[K]["types"]>["args"];
export type CommandResult<K extends CommandName> = NonNullable<CommandMap[K]["types"]>["result"];

// The commands that answer raw bytes, and those that answer JSON.
export type BytesCommandName = { [K in CommandName]: CommandResult<K> extends Bytes ? K : never }[CommandName];
export type JsonCommandName = Exclude<CommandName, BytesCommandName>;

// The argument list after the name: optional when every key is (or there are none).
export type ArgsParameter<K extends CommandName> = {} extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

// The commands whose result is a snapshot, for wrappers that store it.
export type SnapshotCommandName = { [K in JsonCommandName]: CommandResult<K> extends CoreSnapshot ? K : never }[JsonCommandName];

export const COMMAND_NAMES = Object.keys(COMMANDS) as CommandName[];
