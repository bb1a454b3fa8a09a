// A recording stand-in for the window's message handler, for the tests that run real hooks under
// fake timers: each call is kept with its time since `start`, answers come from `answers`.
import { act, createElement } from "react";
import type { Root } from "react-dom/client";
import { vi } from "vitest";
import type { Controller } from "../../src/controller/useController";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);
export interface Call {
  command: string;
  at: number;
  args: Record<string, unknown>;
}

export const backend = {
  answers: {} as Record<string, Answer>,
  calls: [] as Call[],
  start: 0,
};

// Forget the calls and count time from now.
export function resetBackend(answers: Record<string, Answer> = {}) {
  backend.answers = answers;
  backend.calls = [];
  backend.start = Date.now();
}

// `unanswered` decides what a command without an answer gets: a rejection or null.
export function installHandler(unanswered: "reject" | "null") {
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      voxtrel: {
        postMessage: async ({ command, args }: { command: string; args: Record<string, unknown> }) => {
          backend.calls.push({ command, at: Date.now() - backend.start, args });
          const a = backend.answers[command];
          if (a === undefined) {
            if (unanswered === "reject") throw new Error(`no answer for ${command}`);
            return null;
          }
          return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
        },
      },
    },
  };
}

export function removeHandler() {
  delete (window as unknown as { webkit?: unknown }).webkit;
}

// In 10 ms steps, so that React renders and runs effects between timers as it would live.
export async function advance(ms: number) {
  for (let left = ms; left > 0; left -= 10) {
    await act(async () => void (await vi.advanceTimersByTimeAsync(Math.min(10, left))));
  }
}

export const times = (command: string) => backend.calls.filter((c) => c.command === command).map((c) => c.at);

// Mounts the real controller (each key stands for its text) after the modules were reset; `seen`
// gets every value it renders.
export async function mountController(seen: (c: Controller) => void): Promise<Root> {
  const { useController } = await import("../../src/controller/useController");
  const { createRoot } = await import("react-dom/client");
  function Probe() {
    seen(useController((key) => key));
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(createElement(Probe)));
  return root;
}
