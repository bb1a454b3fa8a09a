// The video status, polled once the pollers start; a status that says nothing streams clears the
// camera preview, which this hook runs beside it.
import { useEffect, useState } from "react";
import { invoke } from "../../api/bridge";
import type { VideoStatus } from "../../api/types";
import { TIMING, errorText } from "../statusRules";
import { useCameraPreview } from "./useCameraPreview";
import type { CameraPreview } from "./useCameraPreview";
import type { Feedback } from "./support";

export interface VideoStatusState extends CameraPreview {
  video: VideoStatus | null;
}

export function useVideoStatus(feedback: Feedback, pollingStarted: boolean): VideoStatusState {
  const { shellPresent, text, setError } = feedback;
  const [video, setVideo] = useState<VideoStatus | null>(null);
  const preview = useCameraPreview(feedback, !!video?.streaming);
  const { resetPreview } = preview;

  useEffect(() => {
    if (!shellPresent || !pollingStarted) return;
    const tick = () =>
      invoke("get_video_status")
        .then((v) => {
          setVideo(v);
          if (!v.streaming) resetPreview();
        })
        .catch((err) => setError(errorText(err, text("desktop.error.videoStatusFailed"))));
    tick();
    const id = setInterval(tick, TIMING.videoPollMs);
    return () => clearInterval(id);
  }, [shellPresent, pollingStarted]);

  return { video, ...preview };
}
