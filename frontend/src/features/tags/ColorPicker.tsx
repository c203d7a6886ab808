import { TAG_PALETTE } from "../../lib/tags";

// The palette's swatches, the current one outlined, then "Auto" (no colour of its own).
export function ColorPicker({ current, onPick }: { current: string | null; onPick: (color: string | null) => void }) {
  return (
    <div className="color-picker">
      {TAG_PALETTE.map((c) => (
        <button
          key={c}
          type="button"
          className={"color-swatch" + (current === c ? " current" : "")}
          style={{ background: c }}
          aria-label={`Color ${c}`}
          title={`Color ${c}`}
          onClick={() => onPick(c)}
        />
      ))}
      <button
        type="button"
        className={"button tiny" + (current === null ? " current" : "")}
        onClick={() => onPick(null)}
      >
        Auto
      </button>
    </div>
  );
}
