// A button that copies one text (a command) to the clipboard. The asynchronous clipboard needs a
// secure context and a user gesture; where it is missing or refused, a hidden text area and the
// copy command take over; when both fail the button says so and the user selects the text.
import { useEffect, useState } from "react";

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // no clipboard API here, or refused: try the copy command below
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

// `labels`: the button's text before, after a copy, and after a failed one; `title` its name.
export function CopyButton(props: { text: string; title: string; labels: { copy: string; copied: string; failed: string }; testId?: string }) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  // A new text (another device number) is not yet copied.
  useEffect(() => setState("idle"), [props.text]);
  const copy = async () => setState((await copyText(props.text)) ? "copied" : "failed");
  return (
    <button className="ghost small" title={props.title} aria-label={props.title} data-testid={props.testId} data-state={state} onClick={() => void copy()}>
      {state === "copied" ? props.labels.copied : state === "failed" ? props.labels.failed : props.labels.copy}
    </button>
  );
}
