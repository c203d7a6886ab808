// The side panel of a terminal tab: remote files and the session's forwards.
import { useRef, type Ref, type RefObject } from "react";
import { X } from "lucide-react";
import { FilesTab } from "./FilesTab";
import { PortsTab } from "./PortsTab";
import type { ForwardEntry, PortForward } from "../../api";
import type { FilesModel } from "./filesModel";
import { useFocusHome } from "../../ui/focusHome";

export type PanelTab = "files" | "ports";

export interface SessionPanelProps {
  ref?: RefObject<HTMLElement | null>;
  // A control inside took the focus.
  onFocusIn?: (el: HTMLElement) => void;
  // Escape: the focus goes back to the terminal.
  onLeave?: () => void;
  tab: PanelTab;
  sessionId: string | null;
  visible: boolean;
  // The Files tab's state, kept by the terminal tab across tab switches, closing and reconnects.
  files: FilesModel;
  forwards: ForwardEntry[];
  onTab: (tab: PanelTab) => void;
  onClose: () => void;
  onSaveForward: (forward: PortForward) => Promise<void>;
  notify: (text: string, error?: boolean) => void;
}

export function SessionPanel({
  ref,
  onFocusIn,
  onLeave,
  tab,
  sessionId,
  visible,
  files,
  forwards,
  onTab,
  onClose,
  onSaveForward,
  notify,
}: SessionPanelProps) {
  const active = forwards.filter((f) => f.state === "active").length;
  const own = useRef<HTMLElement>(null);
  const panel = ref ?? own;
  // A control that goes away (a deleted row, a closed form) leaves the focus on the panel.
  useFocusHome(panel);
  return (
    <aside
      ref={panel as Ref<HTMLElement>}
      className="session-panel"
      aria-label="Session panel"
      tabIndex={-1}
      onFocus={(e) => onFocusIn?.(e.target)}
      onKeyDown={(e) => {
        // A field or a question that answers Escape itself keeps it.
        if (e.key !== "Escape" || e.defaultPrevented || (e.target as Element).closest('[role="dialog"]')) return;
        e.preventDefault();
        onLeave?.();
      }}
    >
      <header className="session-panel-head">
        <div role="tablist" className="segmented">
          <button
            role="tab"
            aria-selected={tab === "files"}
            className={"seg" + (tab === "files" ? " on" : "")}
            onClick={() => onTab("files")}
          >
            Files
          </button>
          <button
            role="tab"
            aria-selected={tab === "ports"}
            className={"seg" + (tab === "ports" ? " on" : "")}
            onClick={() => onTab("ports")}
          >
            Ports{active > 0 ? ` ${active}` : ""}
          </button>
        </div>
        <button
          className="icon-button"
          title="Close panel (Ctrl+Shift+E)"
          aria-label="Close panel (Ctrl+Shift+E)"
          onClick={onClose}
        >
          <X size={14} />
        </button>
      </header>
      {sessionId === null ? (
        <p className="panel-empty">
          {tab === "files" ? "Files are available while the session is connected." : "Connect to manage port forwards."}
        </p>
      ) : tab === "files" ? (
        <FilesTab sessionId={sessionId} visible={visible} model={files} notify={notify} />
      ) : (
        <PortsTab sessionId={sessionId} forwards={forwards} onSaveForward={onSaveForward} notify={notify} />
      )}
    </aside>
  );
}
