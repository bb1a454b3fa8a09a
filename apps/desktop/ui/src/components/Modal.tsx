// A dialog over a dimmed backdrop, shared by both screens. A click on the backdrop (not on the
// dialog) runs `onBackdrop` when given; `sheet` docks it at the bottom (phone).
import type { ReactNode } from "react";

export function Modal(props: { label: string; children: ReactNode; onBackdrop?: () => void; sheet?: boolean; className?: string }) {
  return (
    <div className={`modal-backdrop ${props.sheet ? "sheet" : ""}`} onClick={props.onBackdrop}>
      <div className={`modal ${props.className ?? ""}`} role="dialog" aria-label={props.label} onClick={(e) => e.stopPropagation()}>
        {props.children}
      </div>
    </div>
  );
}

// The "×" in a dialog's corner.
export function ModalClose({ label, title, onClose }: { label: string; title?: string; onClose: () => void }) {
  return (
    <button className="modal-x" aria-label={label} title={title} onClick={onClose}>
      ×
    </button>
  );
}
