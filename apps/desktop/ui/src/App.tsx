// Screen choice: "/desktop" and "/mobile" always; the root path by platform and user agent.
import { Suspense, lazy } from "react";
import { BrowserRouter, Route, Routes } from "react-router";
import { inShell } from "./api/bridge";
import { useController } from "./controller/useController";
import type { Controller } from "./controller/useController";
import { DesktopScreen } from "./desktop/DesktopScreen";
import { TokenHelp, useBackendAccess } from "./desktop/TokenHelp";
import { useI18n } from "./i18n/I18nProvider";

const MobileScreen = lazy(() => import("./mobile/MobileScreen"));
const BrowserPhoneIntro = lazy(() => import("./mobile/BrowserPhoneIntro").then((m) => ({ default: m.BrowserPhoneIntro })));

export function isPhoneUserAgent(userAgent: string): boolean {
  return /iphone|ipad|ipod|android/i.test(userAgent);
}

function Mobile({ c }: { c: Controller }) {
  return (
    <Suspense fallback={null}>
      <BrowserPhoneIntro c={c}>
        <MobileScreen c={c} />
      </BrowserPhoneIntro>
    </Suspense>
  );
}

function Root({ c }: { c: Controller }) {
  // In the shell the platform decides; wait for it rather than flash the wrong screen.
  if (inShell() && !c.overview && !c.error) return null;
  const platform = c.overview?.targetPlatform;
  const phone = platform === "ios" || platform === "android" || isPhoneUserAgent(navigator.userAgent);
  return phone ? <Mobile c={c} /> : <DesktopScreen c={c} />;
}

export function App() {
  const { t } = useI18n();
  const c = useController(t);
  const access = useBackendAccess();
  // Browser mode without this run's token: every screen would wait for ever; say how to open it.
  if (access === "missing" || access === "refused") return <TokenHelp access={access} />;
  return (
    <BrowserRouter>
      <Routes>
        <Route path="/desktop" element={<DesktopScreen c={c} />} />
        <Route path="/mobile" element={<Mobile c={c} />} />
        <Route path="*" element={<Root c={c} />} />
      </Routes>
    </BrowserRouter>
  );
}
