import { meterBars } from "../controller/statusRules";

export function LevelMeter(props: {
  bars: number;
  level: number;
  bands?: readonly number[];
  active: boolean;
  className?: string;
  title?: string;
}) {
  const { heights, opacity } = meterBars(props.bars, props.level, props.bands, props.active);
  return (
    <div className={`meter ${props.className ?? ""}`} title={props.title} aria-hidden={props.title ? undefined : true}>
      {heights.map((h, i) => (
        <span key={i} className="meter-bar" style={{ height: `${h}%`, opacity }} />
      ))}
    </div>
  );
}
