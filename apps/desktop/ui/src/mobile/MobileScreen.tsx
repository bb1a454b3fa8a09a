import type { Controller } from "../controller/useController";

export default function MobileScreen(_: { c: Controller }) {
  return <div className="mobile" />;
}
