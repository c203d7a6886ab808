import type { CSSProperties } from "react";
import { X } from "lucide-react";
import type { Tag } from "../../api";
import { tag_color, tag_label } from "../../lib/tags";

interface Props {
  tag: Pick<Tag, "key" | "value" | "color">;
  size?: "xs" | "sm";
  onClick?: () => void;
  onRemove?: () => void;
}

// One tag in its colour: the key faded, then the value.
export function TagChip({ tag, size = "xs", onClick, onRemove }: Props) {
  const label = tag_label(tag);
  const style = { "--tag-color": tag_color(tag) } as CSSProperties;
  return (
    <span
      className={`tag-chip ${size}` + (onClick ? " clickable" : "")}
      style={style}
      title={label}
      onClick={
        onClick &&
        ((e) => {
          e.stopPropagation();
          onClick();
        })
      }
    >
      {tag.key && <span className="tag-key">{tag.key}:</span>}
      <span className="tag-value">{tag.value}</span>
      {onRemove && (
        <button
          type="button"
          className="tag-remove"
          aria-label={`Remove ${label}`}
          onClick={(e) => {
            e.stopPropagation();
            onRemove();
          }}
        >
          <X size={10} />
        </button>
      )}
    </span>
  );
}

export function ColorDot({ color }: { color: string }) {
  return <span className="color-dot" style={{ background: color }} />;
}
