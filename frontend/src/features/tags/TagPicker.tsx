import { useFocusRequest } from "../../ui/focusRequest";
import { useEffect, useMemo, useRef, useState } from "react";
import { Plus } from "lucide-react";
import type { Tag } from "../../api";
import { parse_tag_text, picker_entries, type PickerEntry } from "../../lib/tags";
import { TagChip } from "./TagChip";

interface Props {
  chosen: readonly Tag[];
  offered: readonly Tag[];
  onChange: (tags: Tag[]) => void;
  onCreate: (text: string) => Promise<Tag | undefined>;
  placeholder?: string;
  // Bumped by the owner to move the keyboard focus into the input.
  focusSignal?: number;
  // Called with each entry being taken; it settles once the tag (created first when new) is chosen.
  onTaking?: (done: Promise<void>) => void;
  autoFocus?: boolean;
}

// A chip input: chosen tags with remove buttons, then suggestions and a "Create" entry.
export function TagPicker({
  chosen,
  offered,
  onChange,
  onCreate,
  placeholder = "Add tags… e.g. env:prod, role:db",
  focusSignal,
  autoFocus,
  onTaking,
}: Props) {
  const [text, setText] = useState("");
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const entries = useMemo(() => picker_entries(text, offered, chosen), [text, offered, chosen]);

  useFocusRequest(focusSignal, input);
  useEffect(
    () => () => {
      if (closeTimer.current) clearTimeout(closeTimer.current);
    },
    [],
  );

  const take = (entry: PickerEntry | undefined) => {
    const done = choose(entry);
    onTaking?.(done);
    return done;
  };
  const choose = async (entry: PickerEntry | undefined) => {
    if (!entry) return;
    const tag = entry.kind === "tag" ? entry.tag : await onCreate(entry.text);
    if (tag && !chosen.some((t) => t.id === tag.id)) onChange([...chosen, tag]);
    setText("");
    setHighlight(0);
    // The list opens again with the next typed text.
    setOpen(false);
    input.current?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    // Ctrl+Enter and the like are the form's (save), not the picker's.
    const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
    const takeKey = plain && (e.key === "Enter" || e.key === "," || (e.key === " " && text.trim() !== ""));
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setOpen(true);
      const n = entries.length;
      if (n > 0) setHighlight((h) => (e.key === "ArrowDown" ? Math.min(n - 1, h + 1) : Math.max(0, h - 1)));
    } else if (takeKey) {
      e.preventDefault();
      e.stopPropagation();
      // A closed list (after Escape) still has its highlighted entry for typed text.
      if (open || e.key !== "Enter" || text.trim() !== "") void take(entries[highlight]);
    } else if (e.key === "Backspace" && text === "" && chosen.length > 0) {
      onChange(chosen.slice(0, -1));
    } else if (e.key === "Escape" && open && entries.length > 0) {
      e.stopPropagation();
      setOpen(false);
    }
  };

  return (
    <div className="tag-picker" onClick={() => input.current?.focus()}>
      {chosen.map((t) => (
        <TagChip key={t.id} tag={t} size="sm" onRemove={() => onChange(chosen.filter((c) => c.id !== t.id))} />
      ))}
      <input
        ref={input}
        className="tag-picker-input"
        value={text}
        autoFocus={autoFocus}
        placeholder={chosen.length === 0 ? placeholder : ""}
        aria-label={placeholder}
        onChange={(e) => {
          setText(e.target.value);
          setHighlight(0);
          setOpen(true);
        }}
        onFocus={() => {
          if (closeTimer.current) clearTimeout(closeTimer.current);
          setOpen(true);
        }}
        onBlur={() => {
          closeTimer.current = setTimeout(() => setOpen(false), 120);
        }}
        onKeyDown={onKeyDown}
      />
      {open && entries.length > 0 && (
        <ul className="suggestions" role="listbox">
          {entries.map((entry, i) => (
            <li
              key={entry.kind === "tag" ? entry.tag.id : "create"}
              role="option"
              aria-selected={i === highlight}
              className={i === highlight ? "highlight" : ""}
              onMouseEnter={() => setHighlight(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                void take(entry);
              }}
            >
              {entry.kind === "tag" ? (
                <TagChip tag={entry.tag} />
              ) : (
                <>
                  <Plus size={12} /> Create <TagChip tag={{ ...parse_tag_text(entry.text)!, color: null }} />
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
