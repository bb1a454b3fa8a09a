// Small inline line icons (stroke follows the text colour).
const PATHS: Record<string, string> = {
  mic: "M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3",
  camera: "M3 7h4l2-2h6l2 2h4v12H3zM12 17a4 4 0 1 0 0-8 4 4 0 0 0 0 8z",
  cameraOff: "M3 7h4l2-2h6l2 2h4v12H3zM4 4l16 16",
  globe: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c3 3.5 3 14.5 0 18M12 3c-3 3.5-3 14.5 0 18",
  check: "M5 12l5 5 9-10",
  circle: "M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16z",
  warning: "M12 3l10 18H2zM12 10v5M12 18v.5",
  chat: "M4 5h16v11H9l-5 4z",
  monitor: "M3 4h18v12H3zM8 20h8M12 16v4",
  // A screen with a shell prompt on it: a Linux desktop.
  linuxDesktop: "M3 4h18v12H3zM8 20h8M12 16v4M7 8l2.5 2L7 12M11.5 12H16",
  scan: "M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4M4 12h16",
  windows: "M3 5l8-1v8H3zM13 4l8-1v9h-8zM3 13h8v8l-8-1zM13 13h8v9l-8-1z",
  android: "M6 10h12v8H6zM8 10a4 4 0 0 1 8 0M9 7l-1-2M15 7l1-2",
  apple: "M15 4c-1 0-2 1-2 2M12 8c-2-1-6 0-6 5s3 8 4 8 1.5-.7 2-.7 1 .7 2 .7 4-3 4-8-4-6-6-5z",
  phone: "M8 2h8v20H8zM11 19h2",
  close: "M6 6l12 12M18 6L6 18",
  minimize: "M6 12h12",
  maximize: "M6 6h12v12H6z",
  restore: "M8 8h10v10H8zM6 16V6h10",
  terminal: "M4 5h16v14H4zM7 9l3 3-3 3M12 15h5",
};

export function Icon({ name, size = 16 }: { name: keyof typeof PATHS | string; size?: number }) {
  return (
    <svg className="icon" data-icon={name} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={PATHS[name] ?? PATHS.circle} />
    </svg>
  );
}
