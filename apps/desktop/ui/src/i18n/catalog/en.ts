// English: the complete catalogue, and the fallback of every other language.
import type { Catalog } from "../types";

const consentBody =
  "Voxtrel needs your consent before it can use privacy-sensitive features. After you agree, microphone access is used to send your voice in real time to the computer you select; camera access is used only when you start scanning a desktop QR code; local network access is used to discover and connect on the same Wi-Fi. iOS also sends anonymous app-start and heartbeat events to PostHog; these include platform and app version, not microphone audio, camera frames, connection details, IDFA, IMEI, or hardware serial numbers.";

const policyContent = [
  "Effective date: August 11, 2026",
  "1. What Voxtrel does",
  "Voxtrel (iOS) turns your phone microphone into a microphone input for a computer that you select. The phone and computer communicate over the same local Wi-Fi network.",
  "2. Information and permissions",
  "• Microphone audio: used only during an active connection session to transmit voice input to the selected computer. Audio is not used for advertising or profiling.\n• Camera: used only after you tap Scan, to recognize a desktop connection QR code locally via the in-app scanner. Camera frames are not saved or uploaded by Voxtrel.\n• Local network: used to discover nearby Voxtrel desktops and establish the control/audio session. iOS may show a system Local Network prompt when discovery or connection probing runs.\n• Anonymous product analytics: after you accept this policy, the app uses PostHog to send app-start and periodic heartbeat events with platform and app version. PostHog uses an app-scoped anonymous identifier. Voxtrel does not send microphone audio, camera frames, connection details, IDFA, IMEI, hardware serial numbers, or advertising-profile data to PostHog.",
  "3. Sharing and retention",
  "Voxtrel does not upload microphone audio, camera frames, or connection information to cloud services. The computer you choose receives the audio needed for the live microphone session. Voxtrel does not sell personal information or use it for targeted ads.",
  "4. Your choices",
  "You can decline this policy, in which case PostHog is not initialized. You can also deny permissions and later change them in iOS Settings. Without microphone permission, a microphone session cannot start. Without camera permission, you can still use device discovery or pairing-code connection. Without local network permission, LAN discovery and connection will fail.",
  "5. Contact",
  "For privacy questions, use the support contact published with the App Store listing or the official website.",
  "This policy applies to the Voxtrel iOS client. When data handling or permission use changes, we will update this policy.",
].join("\n\n");

export const en: Catalog = {
  "common.close": "Close",
  "common.connect": "Connect",
  "common.disabled": "Disabled",
  "common.disconnect": "Disconnect",
  "common.enabled": "Enabled",
  "common.enterPairingCode": "Enter Pairing Code",
  "common.gotIt": "Got it",
  "common.languageSettings": "Language",
  "common.mute": "Mute",
  "common.notConnected": "Not connected",
  "common.notMounted":
    "VB-CABLE (CABLE Input) is not detected, so the formal virtual microphone loop is not ready yet.",
  "common.notMountedLinux":
    "Voxtrel Microphone is not detected, so the formal virtual microphone loop is not ready yet.",
  "common.playing": "Playing",
  "common.unmute": "Unmute",

  "desktop.audioMonitor.currentLevel": "Current level",
  "desktop.audioMonitor.inputLevel": "Input level",
  "desktop.audioMonitor.label": "Audio monitor",
  "desktop.audioMonitor.peak": "Peak",
  "desktop.audioMonitor.streaming": "Audio streaming",
  "desktop.audioMonitor.title": "Phone microphone",
  "desktop.audioMonitor.waiting": "Waiting for audio",

  "desktop.cameraPick.a11y": "Camera name: {{device}}",
  "desktop.cameraPick.nameLabel": "Camera name",

  "desktop.download.androidDesc": "Android APK package and release notes.",
  "desktop.download.comingSoon": "Coming Soon",
  "desktop.download.iosDesc": "iPhone app and release notes.",
  "desktop.download.macosDesc": "macOS desktop installer and release notes.",
  "desktop.download.open": "Open Download Page",
  "desktop.download.title": "Get Voxtrel",
  "desktop.download.windowsDesc": "Windows desktop installer and release notes.",

  "desktop.driver.install": "Install VB-CABLE",
  "desktop.driver.installBlackHole": "Install",
  "desktop.driver.installCancelled": "Installation cancelled.",
  "desktop.driver.installFailed": "VB-CABLE installation failed or was cancelled.",
  "desktop.driver.installFailedMacos": "BlackHole install failed. Please try again.",
  "desktop.driver.installPending":
    "The install flow finished, but Voxtrel still has not detected CABLE Input. Retry after confirming VB-CABLE is installed.",
  "desktop.driver.installSuccess": "VB-CABLE installation completed.",
  "desktop.driver.installing": "Installing...",
  "desktop.driver.installingPleaseWait":
    "Installing driver... Please wait and do not close the application.",
  "desktop.driver.macosDesc":
    "Installs BlackHole automatically; Homebrew is installed first if missing. Then choose BlackHole 2ch (the Voxtrel mic) in your meeting app.",
  "desktop.driver.macosWaitingReady":
    "Installing or detecting BlackHole… You can also recheck manually.",
  "desktop.driver.manualOverride":
    "Current output device {{name}} is not the virtual microphone target. It can be used for playback only and cannot form the formal virtual microphone loop.",
  "desktop.driver.manualRequired":
    "This build does not include a bundled VB-CABLE installer. Manual installation is still required.",
  "desktop.driver.missingMacos":
    "BlackHole 2ch was not detected. One-click install the audio driver, then choose BlackHole 2ch in your meeting app.",
  "desktop.driver.missingWindows":
    "VB-CABLE (CABLE Input) was not detected. Install VB-CABLE, then in meeting apps choose CABLE Output (that is the Voxtrel microphone).",
  "desktop.driver.recheck": "Recheck",
  "desktop.driver.recheckFailed": "Failed to refresh the VB-CABLE detection status.",
  "desktop.driver.rechecking": "Rechecking...",
  "desktop.driver.waitingReady":
    "The installer has finished. Voxtrel is waiting for CABLE Input to appear and will recheck automatically.",
  "desktop.driver.waitingReadyShort": "Waiting for VB-CABLE",
  // Linux: the one-click virtual microphone made in the user's own audio server.
  "desktop.driver.installLinux": "Create Voxtrel Microphone",
  "desktop.driver.linuxDesc":
    "Creates the virtual microphone “Voxtrel Microphone” in your audio server (PulseAudio or PipeWire) without administrator rights; it stays after you log in again. Then choose Voxtrel Microphone in your meeting app.",
  "desktop.driver.missingLinux":
    "Voxtrel Microphone was not detected. Create it with one click, then choose Voxtrel Microphone as the microphone in your meeting app.",
  "desktop.driver.installFailedLinux":
    "Could not create Voxtrel Microphone. Check that PulseAudio or PipeWire is running, then try again.",
  "desktop.driver.installSuccessLinux": "Voxtrel Microphone is ready.",
  "desktop.driver.installPendingLinux":
    "Voxtrel Microphone was created, but Voxtrel has not detected it yet. Recheck in a moment.",
  "desktop.driver.waitingReadyLinux":
    "Voxtrel is waiting for Voxtrel Microphone to appear and will recheck automatically.",
  "desktop.driver.waitingReadyShortLinux": "Waiting for Voxtrel Microphone",
  "desktop.driver.recheckFailedLinux": "Failed to refresh the Voxtrel Microphone detection status.",

  "desktop.error.akvcamStatusFailed": "Failed to fetch virtual camera status.",
  "desktop.error.audioStatusPolling": "Audio status polling failed.",
  "desktop.error.backendUnavailable": "The Voxtrel back end is not available yet.",
  "desktop.error.coreCommandFailed": "Core command failed.",
  "desktop.error.inputGainUpdate": "Failed to update input gain.",
  "desktop.error.localPlaybackUpdate": "Failed to update local playback.",
  "desktop.error.lowLatencyUpdate": "Failed to update low latency mode.",
  "desktop.error.openExternalUrl": "Failed to open the external download page.",
  "desktop.error.snapshotPolling": "Snapshot polling failed.",
  "desktop.error.videoPreviewFailed": "Failed to fetch video preview.",
  "desktop.error.videoStatusFailed": "Failed to fetch video status.",

  "desktop.feedback.emailAction": "Compose",
  "desktop.feedback.emailLabel": "EMAIL THE AUTHOR",
  "desktop.feedback.qrAction": "Enlarge",
  "desktop.feedback.qrDialogTitle": "Feedback contact QR code",
  "desktop.feedback.qrHint": "Click a QR code to enlarge it for scanning.",
  "desktop.feedback.subtitle": "Tell the author about an issue, idea, or your experience.",
  "desktop.feedback.telegram": "Telegram",
  "desktop.feedback.telegramAlt": "Telegram feedback QR code",
  "desktop.feedback.title": "Build Voxtrel together",
  "desktop.feedback.trigger": "Feedback and requests",
  "desktop.feedback.wechat": "WeChat",
  "desktop.feedback.wechatAlt": "WeChat feedback QR code",

  "desktop.guide.audioAction.ready": "Choose this microphone in the target app.",
  "desktop.guide.audioAction.setup": "Set up the virtual microphone first.",
  "desktop.guide.audioAction.waiting": "Speak into your phone to start the audio route.",
  "desktop.guide.audioTitle": "Send your voice",
  "desktop.guide.context": "CALLS · CHAT · GAMES",
  "desktop.guide.kicker": "ROUTE GUIDE",
  "desktop.guide.status.ready": "Ready",
  "desktop.guide.status.setup": "Set up",
  "desktop.guide.status.waiting": "Waiting",
  "desktop.guide.title": "Use Voxtrel in any app",
  "desktop.guide.videoAction.ready": "Choose this camera in the target app.",
  "desktop.guide.videoAction.setup": "Set up the virtual camera first.",
  "desktop.guide.videoAction.waiting": "Start video on your phone first.",
  "desktop.guide.videoTitle": "Share your camera",

  "desktop.inputGain.desc":
    "Boost the incoming phone audio before playback and virtual output. Current: {{percent}}%.",
  "desktop.inputGain.enhanced": "Enhanced",
  "desktop.inputGain.label": "Input Gain",
  "desktop.inputGain.max": "Max",
  "desktop.inputGain.standard": "Standard",
  "desktop.inputGain.strong": "Strong",

  "desktop.lowLatency.desc": "Lowers the delay on a good Wi-Fi; on a poor one the sound may cut out.",
  "desktop.lowLatency.drift": "Clock drift {{ppm}} ppm",
  "desktop.lowLatency.label": "Low Latency",
  "desktop.lowLatency.targetBuffer": "Target buffer",

  "desktop.localPlayback.disable": "Disable local playback",
  "desktop.localPlayback.enable": "Enable local playback",
  "desktop.localPlayback.label": "Local Playback",
  "desktop.localPlayback.waiting": "Local playback is enabled and will follow the current session.",

  "desktop.metric.audioStatus": "Audio Status",
  "desktop.metric.estimatedLatency": "Estimated Latency",

  "desktop.micPick.a11y": "Microphone name: {{device}} (Voxtrel)",
  "desktop.micPick.bodyMacos":
    "The system list may not show the name “Voxtrel”. Choose BlackHole 2ch — that is the Voxtrel virtual microphone.",
  "desktop.micPick.bodyWindows":
    "The system list may not show the name “Voxtrel”. Choose CABLE Output — that is the Voxtrel virtual microphone.",
  "desktop.micPick.macosDevice": "BlackHole 2ch",
  "desktop.micPick.nameLabel": "Microphone name",
  "desktop.micPick.windowsDevice": "CABLE Output",
  "desktop.micPick.linuxDevice": "Voxtrel Microphone",
  "desktop.micPick.bodyLinux":
    "Choose Voxtrel Microphone in the app’s microphone list, not “Monitor of Voxtrel Virtual Microphone”.",

  "desktop.qr.lanIpUnavailable": "LAN IP unavailable",

  "desktop.settings.audioOutputDesc":
    "Current phase uses VB-CABLE as the virtual microphone bridge. Voxtrel writes audio to CABLE Input, while local playback remains a separate monitor path.",

  "desktop.startup.audio": "Audio output",
  "desktop.startup.audioDetail": "Checking the virtual microphone and audio playback path.",
  "desktop.startup.camera": "Windows virtual camera",
  "desktop.startup.cameraDetail": "Checking the Windows virtual camera service.",
  "desktop.startup.cameraSkipped": "Virtual camera",
  "desktop.startup.runtime": "Local connection service",
  "desktop.startup.runtimeDetail": "Preparing the desktop session and local network service.",
  "desktop.startup.title": "Preparing Voxtrel",
  "desktop.startup.tokenMissingTitle": "This page needs the address Voxtrel prints",
  "desktop.startup.tokenMissingBody":
    "In a browser, Voxtrel’s page works only when opened by the full address the program prints, which ends with its key (#token=…). Start the browser mode in a terminal on this computer:",
  "desktop.startup.tokenRefusedTitle": "This page’s key is not the running Voxtrel’s",
  "desktop.startup.tokenRefusedBody":
    "Voxtrel refused the key this page holds: it belongs to an earlier start of the program, or the address was changed. Open the address the running program printed, or start it again in a terminal:",
  "desktop.startup.tokenPrints":
    "It prints the address to open in a line like this one; open it in this browser:",

  "desktop.status.waiting": "Waiting for connection",

  "desktop.update.available": "New Version Available",
  "desktop.update.checkFailed": "Check failed: {{error}}",
  "desktop.update.checkFailedGeneric": "Unable to check for updates",
  "desktop.update.checkForUpdates": "Check for Updates",
  "desktop.update.checking": "Checking...",
  "desktop.update.currentVersion": "Current version: {{version}}",
  "desktop.update.later": "Later",
  "desktop.update.platformUnavailable": "No update package for this platform yet",
  "desktop.update.upToDate": "You are up to date",
  "desktop.update.version": "Version: {{version}}",
  "desktop.update.openDownloadLinux": "Open Download Page",
  "desktop.update.linuxHint":
    "Install the new version with your system’s package manager or from the download page.",

  "desktop.video.configureSuccess": "Virtual camera is ready",
  "desktop.video.deviceMissing": "Phone Camera is not enabled",
  "desktop.video.deviceMissingDetail":
    "Enable it once, then select Phone Camera in your meeting or streaming app.",
  "desktop.video.driverMissing": "Virtual camera component is not enabled",
  "desktop.video.driverMissingDetail":
    "Voxtrel uses Windows 11 Media Foundation to provide the Phone Camera.",
  "desktop.video.installing": "Preparing…",
  "desktop.video.notDetected": "No available virtual camera detected",
  "desktop.video.phoneCamera": "Phone Camera",
  "desktop.video.previewAndroidSource": "Android camera",
  "desktop.video.previewDisabled": "Preview off",
  "desktop.video.previewEmptyDetail": "Turn on video on the Android phone to start the preview.",
  "desktop.video.previewEmptyTitle": "Video is off",
  "desktop.video.previewLive": "Live",
  "desktop.video.previewTurnOff": "Turn preview off",
  "desktop.video.previewTurnOn": "Turn preview on",
  "desktop.video.previewWaiting": "Waiting",
  "desktop.video.recheck": "Recheck",
  "desktop.video.recheckFailed": "Failed to refresh virtual camera status.",
  "desktop.video.rechecking": "Checking…",
  "desktop.video.setup": "Enable Phone Camera",
  "desktop.video.setupFailed": "Failed to enable Phone Camera",
  "desktop.video.setupSuccess": "Phone Camera is ready",
  "desktop.video.waitingReady": "Waiting for virtual camera to become ready…",
  "desktop.video.windowsUnsupported": "This Windows version does not support Phone Camera",
  "desktop.video.windowsUnsupportedDetail":
    "Phone Camera requires Windows 11 Build 22000 or later. Your virtual microphone is not affected and remains available in meeting apps as CABLE Output.",
  // Linux: the frame-file road into camera apps.
  "desktop.video.linuxRoadTitle": "Phone camera in other apps",
  "desktop.video.linuxRoadBody":
    "Voxtrel publishes the camera frames to a shared frame file. To make a camera that meeting apps list, feed a v4l2loopback device with voxtrel-camera:",
  "desktop.guide.videoAction.setupLinux": "Feed a v4l2loopback camera with voxtrel-camera.",

  "desktop.website.officialWithUrl": "Official Website: {{url}}",

  "desktop.window.close": "Close",
  "desktop.window.minimize": "Minimize",
  "desktop.window.maximize": "Maximize",
  "desktop.window.restore": "Restore",

  "language.auto": "System default",
  "language.followSystem":
    "Follow system locale by default. Manual changes override future system matches.",

  "mobile.badge.connecting": "Connecting",
  "mobile.badge.disconnected": "Offline",
  "mobile.badge.reconnecting": "Reconnecting",
  "mobile.badge.searching": "Searching",

  "mobile.connectedDesktop": "Connected desktop: {{name}}",

  "mobile.desktopHelp.body":
    "1. Install and open Voxtrel on your computer.\n2. Connect your phone and computer to the same Wi-Fi.\n3. Return here and tap Search Devices.",
  "mobile.desktopHelp.title": "Connect phone and computer",

  "mobile.desktopSetup.body":
    "Open Voxtrel on your computer, connect both devices to the same Wi-Fi, then search again.",
  "mobile.desktopSetup.download": "Download desktop app",
  "mobile.desktopSetup.help": "Connection help",
  "mobile.desktopSetup.title": "Need the desktop app?",

  "mobile.discovery.nearbyDesktops": "Nearby Desktops",

  "mobile.env.localNetwork.label": "Local Network",
  "mobile.env.localNetwork.okDetail": "Allowed",
  "mobile.env.status.ok": "OK",
  "mobile.env.wifi.label": "Wi-Fi",
  "mobile.env.wifi.okDetail": "Connected · {{ip}}",

  "mobile.error.audioChunkUploadFailed": "Failed to upload an audio chunk.",
  "mobile.error.captureFailed":
    "Microphone capture failed. This platform may require an explicit user gesture before microphone access starts.",
  "mobile.error.discoveryTimeout": "No desktop was discovered before timeout.",
  "mobile.error.networkUnavailable": "Network is unavailable.",
  "mobile.error.pairingRejected": "Pairing was rejected by the desktop.",
  "mobile.error.stopAudioFailed": "Failed to stop the audio stream.",

  "mobile.feedback.emailAction": "Compose",
  "mobile.feedback.emailLabel": "EMAIL THE AUTHOR",
  "mobile.feedback.kicker": "HELP SHAPE VOXTREL",
  "mobile.feedback.note": "Your feedback helps Voxtrel improve.",
  "mobile.feedback.openTelegram": "Open @voxtrel",
  "mobile.feedback.saveQr": "Save QR code",
  "mobile.feedback.subtitle": "Tell the author about an issue, idea, or your experience.",
  "mobile.feedback.telegram": "Telegram",
  "mobile.feedback.title": "Feedback and requests",
  "mobile.feedback.trigger": "Feedback",
  "mobile.feedback.wechat": "WeChat",
  "mobile.feedback.wechatAlt": "WeChat feedback QR code",
  "mobile.feedback.wechatHint": "Save the QR code, then scan it from your WeChat album.",

  "mobile.home.audioLive": "Audio live",
  "mobile.home.audioRetryAction": "Retry microphone",
  "mobile.home.audioRetryBody":
    "Connected, but microphone audio is not reaching the computer yet. Tap to retry capture.",
  "mobile.home.pairingCode.entry": "Enter pairing code",
  "mobile.home.pairingCode.hide": "Hide pairing code",
  "mobile.home.pairingCode.hint": "6-digit code",
  "mobile.home.pairingCode.submit": "Connect",
  "mobile.home.pairingCode.title": "Connect with pairing code",
  "mobile.home.pairingCode.toggleHint": "Use when the desktop is not discovered automatically",
  "mobile.home.scanCamera.active": "Align the desktop QR code inside the frame.",
  "mobile.home.scanCamera.detected": "QR code detected. Validating…",
  "mobile.home.scanCamera.permissionAction": "Enable Camera",
  "mobile.home.scanCamera.permissionBody":
    "Allow camera access to scan the QR code directly inside the app.",
  "mobile.home.scanCamera.permissionTitle": "Camera access required",
  "mobile.home.scanCamera.waiting": "Preparing camera…",
  "mobile.home.scanEntry": "Scan QR Code",
  "mobile.home.scanEntryShort": "Scan",
  "mobile.home.scanSheet.body": "Place the desktop QR code inside the frame for a direct connection.",
  "mobile.home.scanSheet.close": "Close Scanner",
  "mobile.home.scanSheet.tipPrimary": "Keep the camera steady",
  "mobile.home.scanSheet.tipSecondary": "Move the QR code into the frame",
  "mobile.home.scanSheet.title": "Scan Desktop QR Code",
  "mobile.home.searchDevices": "Search Devices",
  "mobile.home.statusHintIdle": "Tap search to discover nearby desktops.",
  "mobile.home.subtitle": "Quickly connect your phone microphone to your computer.",
  "mobile.home.title": "Voxtrel Mobile",

  "mobile.pick.body": "More than one desktop is nearby. Pick the one that shows your pairing code: the code is sent to that desktop only.",
  "mobile.pick.cancel": "Cancel",
  "mobile.pick.sendCode": "Send code",
  "mobile.pick.title": "Several desktops found",

  "mobile.message.scanningDesktops": "Scanning for nearby desktops…",
  "mobile.networkLanLowLatency": "LAN / Low Latency",
  "mobile.permissions.requestAccess": "Request Access",
  "mobile.primary.searching": "Searching...",

  "mobile.privacy.accept": "Agree and continue",
  "mobile.privacy.consentBody": consentBody,
  "mobile.privacy.consentTitle": "Review the Privacy Policy",
  "mobile.privacy.decline": "Not now",
  "mobile.privacy.policyContent": policyContent,
  "mobile.privacy.policyTitle": "Voxtrel Privacy Policy",
  "mobile.privacy.sensorDisclosure":
    "Accelerometer disclosure: Only when you actively open the QR scanner camera preview, the scanner may use motion/orientation sensors to adjust the preview. This is not used to infer or record physical activity, is not uploaded to the cloud, and stops when you leave the scan screen.",
  "mobile.privacy.shortLink": "Privacy",
  "mobile.privacy.viewPolicy": "View the full Privacy Policy",

  "mobile.setup.allGood": "Wi-Fi and local network look ready.",
  "mobile.setup.checking": "Checking…",
  "mobile.setup.devServer.body":
    "This device cannot reach the development server, so discovery and live reloading may not work until it can.",
  "mobile.setup.devServer.hint":
    "Keep your Mac dev server running, stay on the same Wi-Fi, and reopen the app after granting local network access.",
  "mobile.setup.devServer.title": "Development server unreachable",
  "mobile.setup.issue.backend_unavailable": "Native network probe is unavailable in this build.",
  "mobile.setup.issue.bind_failed":
    "Could not open a local network socket. Check Wi-Fi and try again.",
  "mobile.setup.issue.broadcast_unavailable": "Broadcast discovery is unavailable on this network.",
  "mobile.setup.issue.local_network_denied":
    "Local network access is off. Tap Request access for the system prompt, or open Settings to enable it.",
  "mobile.setup.issue.probe_failed": "Local network check failed. Tap to retry.",
  "mobile.setup.localNetwork.action": "Request access",
  "mobile.setup.localNetwork.body":
    "Allow Voxtrel to find devices on your local network. iOS may show a system permission dialog the first time.",
  "mobile.setup.localNetwork.openSettings": "Open Settings",
  "mobile.setup.localNetwork.settingsHint":
    "If you previously denied it, open Settings → Privacy & Security → Local Network → Voxtrel and turn it on.",
  "mobile.setup.localNetwork.title": "Local network access",
  "mobile.setup.microphone.body":
    "Allow microphone access so Voxtrel can capture and send audio to your computer.",
  "mobile.setup.microphone.title": "Microphone access",
  "mobile.setup.moreIssues": "{{count}} items need attention",
  "mobile.setup.recheck": "Check again",
  "mobile.setup.subtitle":
    "The app can open normally, but these items need attention before discovery and audio will work.",
  "mobile.setup.title": "Setup required before connecting",
  "mobile.setup.wifi.noIp": "No LAN IP yet. Join the same Wi-Fi as your computer.",
  "mobile.setup.wifi.offline": "Phone is offline. Connect to Wi-Fi first.",
  "mobile.setup.wifi.title": "Wi-Fi network",

  "mobile.subtitle.connected":
    "The phone microphone is attached to the current session and ready for voice input.",
  "mobile.subtitle.connecting": "Voxtrel is negotiating the session with the workstation.",
  "mobile.subtitle.disconnected":
    "Try auto connect again, or switch to QR code or pairing code fallback.",
  "mobile.subtitle.muted":
    "Microphone capture is paused and no more audio is sent to the desktop.",
  "mobile.subtitle.ready": "Voxtrel scans the LAN for workstations before pairing and connecting.",
  "mobile.subtitle.reconnecting": "Keep both devices in the foreground and on the same network.",
  "mobile.subtitle.searching": "Keep the desktop app open and stay on the same local network.",

  "mobile.title.connected": "Connected to desktop",
  "mobile.title.connecting": "Establishing connection",
  "mobile.title.disconnected": "Desktop is not connected",
  "mobile.title.muted": "Microphone is muted",
  "mobile.title.reconnecting": "Connection dropped, retrying automatically",
  "mobile.title.searching": "Searching for your computer",

  "platform.android": "Android",
  "platform.desktop": "Desktop",
  "platform.iPhone": "iPhone",
  "platform.macOS": "macOS",
  "platform.windows": "Windows",

  "session.status.connected": "Connected",
  "session.status.connecting": "Connecting",
  "session.status.discovering": "Discovering",
  "session.status.error": "Error",
  "session.status.idle": "Idle",
  "session.status.muted": "Muted",
  "session.status.reconnecting": "Reconnecting",

  // Pairing without the code: the desktop's question and setting, the phone's wait.
  "desktop.pairingApproval.desc": "When on, a phone that connects from the list of nearby desktops or by QR code waits until you allow it here. A phone that types the pairing code connects at once.",
  "desktop.pairingApproval.label": "Ask before a phone connects without the code",
  "desktop.pairingApproval.updateFailed": "Could not change whether phones without the code must be allowed.",
  "desktop.pairingRequest.allow": "Allow",
  "desktop.pairingRequest.answerFailed": "This request is no longer waiting: it was answered, replaced or timed out.",
  "desktop.pairingRequest.body": "This phone asks to connect without the pairing code. Allow it only if you know it: a connected phone plays into this computer's microphone and camera.",
  "desktop.pairingRequest.countdown": "Refused automatically in {{seconds}} s",
  "desktop.pairingRequest.deny": "Deny",
  "desktop.pairingRequest.title": "Allow {{name}} at {{address}} to connect?",
  "mobile.approval.hint": "The desktop refuses the request if nobody answers within 30 seconds.",
  "mobile.approval.subtitle": "Allow this phone on the computer's screen, where a dialog shows its name.",
  "mobile.approval.title": "Waiting for the desktop to allow this phone",
  "mobile.error.pairingDenied": "The desktop refused this phone. Ask the person at the computer to allow it, or connect with the pairing code.",
  "mobile.error.pairingTimedOut": "Nobody allowed this phone on the desktop in time. Try again and allow it on the computer's screen.",
  "phone.error.codeNeeded": "Enter the pairing code shown on the computer.",
  "phone.error.micRefused": "Microphone access was refused. Allow the microphone for this page in the browser's site settings, then try again.",
  "phone.error.connectionLost": "Connection lost. Retrying…",
  "phone.error.lockedOut": "Too many wrong codes. This phone is locked out for a minute; then enter the code shown on the computer.",
  "phone.error.wrongCode": "Wrong pairing code. Check the code on the computer and enter it again.",
  "phone.error.busy": "The computer is already connected to another phone. Disconnect that one first.",
  "phone.error.cameraFailed": "The camera could not be started.",
  "phone.resumed": "Connection restored. Streaming again.",
  "phone.cert.title": "Your browser warned about this page's certificate",
  "phone.cert.why": "The computer makes its own certificate, so no public authority vouches for it and the browser warns once. The connection is still encrypted. If the fingerprint your browser shows matches the one on the computer's screen, it is your computer.",
  "phone.cert.proceed": "To continue, choose \"Advanced\" or \"Show details\" in the warning, then open the page anyway. To avoid the warning and make streaming more reliable, install the certificate:",
  "phone.cert.download": "Download the certificate",
  "phone.cert.ios": "iPhone: open the downloaded file, install it under Settings › General › VPN & Device Management, then turn it on under Settings › General › About › Certificate Trust Settings.",
  "phone.cert.android": "Android: open Settings › Security › Encryption & credentials › Install a certificate › CA certificate and choose the downloaded file.",
  "phone.cert.continue": "Continue",
  "phone.mic.title": "Allow the microphone",
  "phone.mic.body": "The browser asks once for the microphone. Your voice goes only to the computer this page came from.",
  "phone.mic.allow": "Allow microphone",
  "phone.camera.label": "Camera",
  "phone.camera.off": "Off",
  "phone.camera.front": "Front",
  "phone.camera.back": "Back",
  "desktop.browserPhone.title": "Use your phone's browser",
  "desktop.browserPhone.hint": "Scan with the phone's camera app, or type this address into the phone's browser:",
  "desktop.browserPhone.fingerprint": "Certificate fingerprint: {{fingerprint}}",
  "desktop.browserPhone.unavailable": "The phone page is not available right now.",

  // Linux desktop states
  "desktop.update.noSourceTitle": "Updates come from your package manager",
  "desktop.update.noSourceBody": "This build of Voxtrel has no update source of its own, so nothing was checked. Your system’s package manager installs new versions together with your other software.",
  "desktop.startup.cameraLinux": "Camera frames: ready for voxtrel-camera",
  "desktop.video.linuxCamera.moduleStep": "1. Load the v4l2loopback kernel module (again after each restart):",
  "desktop.video.linuxCamera.moduleFound": "Done: {{device}} “{{name}}” exists.",
  "desktop.video.linuxCamera.moduleMissing": "Missing: there is no v4l2loopback device yet. This command makes {{device}}; if modprobe cannot find the module, install your distribution’s v4l2loopback package first.",
  "desktop.video.linuxCamera.feedStep": "2. Feed the phone’s picture into the camera device (leave it running while you use the camera):",
  "desktop.video.linuxCamera.framesReady": "Ready: the frame file holds a picture from the phone’s camera.",
  "desktop.video.linuxCamera.framesMissing": "Missing: no picture from the phone’s camera yet. Turn on the camera on the phone; until the first frame arrives, voxtrel-camera stops at once.",
  "desktop.video.linuxCamera.framesUnreadable": "Problem: voxtrel-camera cannot read {{file}} (no permission, or another Voxtrel version wrote it). Delete the file, then turn the phone’s camera off and on again.",
  "desktop.video.linuxCamera.copy": "Copy",
  "desktop.video.linuxCamera.copied": "Copied",
  "desktop.video.linuxCamera.copyFailed": "Copy failed: select the command",
  "desktop.video.linuxCamera.copyTitle": "Copy the command",
  "platform.linux": "Linux",

  // The phone's browser: its own privacy notice (what the page captures and where it goes),
  // and audio the browser holds back.
  "phone.privacy.consentBody": "Before this page starts, please agree to how it uses your phone. It captures the microphone while you are connected, and the camera only while you turn it on (Front or Back). Both go only to the computer this page came from, over your local network, encrypted with TLS to that computer's own certificate. Nothing goes anywhere else.",
  "phone.privacy.policyContent": [
    "1. What this page captures",
    "• Microphone: while this phone is connected to the computer, once you allow it. While muted, the page sends silence.\n• Camera: only while you turn it on with Front or Back; Off stops it at once.\n• The browser asks you before either is used; you can take the permission back in the browser's site settings.",
    "2. Where it goes",
    "Sound and camera pictures go only to the computer this page came from, over your local network, encrypted with TLS to that computer's own certificate (its fingerprint is shown on the computer's screen). That computer plays the sound into its Voxtrel microphone and hands the pictures to its virtual camera; it does not record them. This page sends nothing to any other address.",
    "3. What stays in this browser",
    "A random device ID, the last pairing code, your language and your agreement to this notice, so that the page can reconnect by itself. Clearing this site's data in the browser removes them.",
    "4. Your choices",
    "Until you agree, the page captures nothing. Without the microphone nothing can be sent; the camera is optional and stays off unless you turn it on.",
  ].join("\n\n"),
  "phone.error.audioHeld": "The browser is holding the microphone's audio back, so nothing reaches the computer. Some browsers do this when the phone has no working audio output: check that the phone's sound is on and a speaker or headphones work, then tap the button below to try again.",
};
