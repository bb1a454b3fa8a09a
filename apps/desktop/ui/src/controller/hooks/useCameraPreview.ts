// The camera preview: while video streams and the preview is on, the newest frame is fetched on a
// timer and drawn into the screen's canvas; switching the preview off or the stream's end clears it.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, invokeBytes } from "../../api/bridge";
import { TIMING, errorText, previewSequence } from "../statusRules";
import type { Feedback } from "./support";

export interface CameraPreview {
  previewEnabled: boolean;
  previewReady: boolean;
  previewCanvasRef: React.RefObject<HTMLCanvasElement | null>;
  // Forgets the shown frame and clears the canvas; a fetch still under way is then dropped.
  resetPreview: () => void;
  onToggleVideoPreview: () => Promise<void>;
}

export function useCameraPreview({ shellPresent, text, setError }: Feedback, videoStreaming: boolean): CameraPreview {
  const [previewEnabled, setPreviewEnabled] = useState(true);
  const [previewReady, setPreviewReady] = useState(false);
  const previewCanvasRef = useRef<HTMLCanvasElement | null>(null);
  // `generation` counts resets: a frame fetched before the newest reset is not drawn.
  const preview = useRef({ generation: 0, sequence: null as bigint | null, inFlight: false });

  const resetPreview = useCallback(() => {
    preview.current.generation += 1;
    preview.current.sequence = null;
    setPreviewReady(false);
    const canvas = previewCanvasRef.current;
    canvas?.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
  }, []);

  const fetchPreviewFrame = useCallback(async () => {
    const state = preview.current;
    if (state.inFlight) return;
    state.inFlight = true;
    const generation = state.generation;
    try {
      const after = state.sequence === null ? null : Number(state.sequence);
      const bytes = await invokeBytes("get_video_preview", { afterSequence: after });
      const sequence = previewSequence(bytes);
      if (sequence === null || generation !== state.generation) return;
      const bitmap = await createImageBitmap(new Blob([bytes.slice(8)], { type: "image/jpeg" }), {
        imageOrientation: "from-image",
      });
      if (generation !== state.generation) {
        bitmap.close();
        return;
      }
      const canvas = previewCanvasRef.current;
      if (canvas) {
        if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
          canvas.width = bitmap.width;
          canvas.height = bitmap.height;
        }
        canvas.getContext("2d", { alpha: false })?.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      }
      bitmap.close();
      state.sequence = sequence;
      setPreviewReady(true);
    } catch (err) {
      setError(errorText(err, text("desktop.error.videoPreviewFailed")));
    } finally {
      state.inFlight = false;
    }
  }, []);
  useEffect(() => {
    if (!shellPresent || !videoStreaming || !previewEnabled) return;
    const id = setInterval(fetchPreviewFrame, TIMING.previewPollMs);
    return () => clearInterval(id);
  }, [shellPresent, videoStreaming, previewEnabled, fetchPreviewFrame]);

  const onToggleVideoPreview = useCallback(async () => {
    const next = !previewEnabled;
    if (!next) resetPreview();
    try {
      await invoke("set_video_preview_enabled", { enabled: next });
      setPreviewEnabled(next);
    } catch (err) {
      setError(errorText(err, text("desktop.error.videoPreviewFailed")));
    }
  }, [previewEnabled, resetPreview]);

  return { previewEnabled, previewReady, previewCanvasRef, resetPreview, onToggleVideoPreview };
}
