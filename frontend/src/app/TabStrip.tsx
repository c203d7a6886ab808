import { X } from "lucide-react";
import { useStore } from "../state/store";
import { activate_keys } from "../lib/keys";
import { useFocusHomeRef } from "../ui/focusHome";

// A tab closed from its own button leaves the focus on the active tab.
const active_tab = (strip: HTMLElement) => strip.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');

// The active tab is scrolled into the strip's view; only the strip scrolls, never the window.
function shown(el: HTMLElement | null) {
  const strip = el?.parentElement;
  if (!el || !strip) return;
  const tab = el.getBoundingClientRect();
  const box = strip.getBoundingClientRect();
  if (tab.left < box.left) strip.scrollLeft -= box.left - tab.left;
  else if (tab.right > box.right) strip.scrollLeft += tab.right - box.right;
}

export function TabStrip() {
  const any = useStore((s) => s.tabs.length > 0);
  return any ? <Strip /> : null;
}

function Strip() {
  const { tabs, activeTab, page, activateTab, closeTab } = useStore();
  const home = useFocusHomeRef(active_tab);
  return (
    <div ref={home} className="tab-strip" role="tablist">
      <button
        ref={activeTab === null ? shown : undefined}
        role="tab"
        aria-selected={activeTab === null}
        className={"tab" + (activeTab === null ? " active" : "")}
        onClick={() => activateTab(null)}
      >
        {page === "connections" ? "Connections" : "Credentials"}
      </button>
      {tabs.map((t) => (
        <div
          key={t.id}
          ref={activeTab === t.id ? shown : undefined}
          role="tab"
          tabIndex={0}
          aria-selected={activeTab === t.id}
          className={"tab" + (activeTab === t.id ? " active" : "")}
          title={`${t.title} (${t.status})`}
          onClick={() => activateTab(t.id)}
          onKeyDown={activate_keys(() => activateTab(t.id))}
          onMouseDown={(e) => {
            if (e.button === 1) e.preventDefault();
          }}
          onAuxClick={(e) => {
            if (e.button === 1) closeTab(t.id);
          }}
        >
          <span className={"status-dot " + t.status} />
          <span className="tab-title">{t.title}</span>
          <button
            className="icon-button"
            aria-label="Close tab (Ctrl+Shift+W)"
            title="Close tab (Ctrl+Shift+W)"
            onClick={(e) => {
              e.stopPropagation();
              closeTab(t.id);
            }}
          >
            <X size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}
