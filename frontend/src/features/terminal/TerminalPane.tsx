// A live session's tab: the terminal, its find bar and questions, the footer and the side panel.
import { useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronUp, FolderOpen, Network, X } from "lucide-react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import "@xterm/xterm/css/xterm.css";
import { api, has_gpu, open_url, type ForwardEntry, type PortForward, type Question } from "../../api";
import { joined_writes } from "../../lib/joinedWrites";
import { FONT_SIZE, match_text, SessionPane, terminal_key } from "../../lib/session";
import type { SessionTab, TabStatus } from "../../lib/tabs";
import { current_theme, subscribe_theme, terminal_colors } from "../../lib/themes";
import { SessionPanel, type PanelTab } from "../sessionPanel/SessionPanel";
import { files_model } from "../sessionPanel/filesModel";
import { HostKeyModal, PromptModal } from "./Questions";
import { scroll_bar_per_frame } from "./scrollBar";
import { scroll_events_per_parse } from "./scrollEvents";
import { register_terminal } from "./testHook";

export interface TerminalPaneProps {
  tab: SessionTab;
  active: boolean;
  onStatus: (status: TabStatus) => void;
  onChanged: () => void;
  onSaveForward: (forward: PortForward) => Promise<void>;
  notify: (text: string, error?: boolean) => void;
}

const MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
const SEARCH = {
  decorations: {
    matchBackground: "#facc1566",
    matchOverviewRuler: "#facc15",
    activeMatchBackground: "#f97316aa",
    activeMatchColorOverviewRuler: "#f97316",
  },
};

function mono_font(): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue("--mono").trim();
  return v || "monospace";
}

interface Parts {
  term: Terminal;
  fit: FitAddon;
  search: SearchAddon;
  pane: SessionPane;
}

export default function TerminalPane({ tab, active, onStatus, onChanged, onSaveForward, notify }: TerminalPaneProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const parts = useRef<Parts | null>(null);
  const [status, setStatus] = useState<TabStatus>("connecting");
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [question, setQuestion] = useState<Question | null>(null);
  const [forwards, setForwards] = useState<ForwardEntry[]>([]);
  const [findOpen, setFindOpen] = useState(false);
  const [panel, setPanel] = useState<PanelTab | null>(null);
  const [lastPanel, setLastPanel] = useState<PanelTab>("files");
  const [files] = useState(files_model);
  const [hint, setHint] = useState<{ x: number; y: number } | null>(null);
  const latest = useRef({ onStatus, onChanged, tab, active, question, findOpen, panel, lastPanel });
  latest.current = { onStatus, onChanged, tab, active, question, findOpen, panel, lastPanel };

  const panelRef = useRef<HTMLElement>(null);
  // The control of the panel that last had the focus, to come back to.
  const panelFocus = useRef<HTMLElement | null>(null);
  const focusPanel = () => {
    const el = panelRef.current;
    if (!el) return;
    const last = panelFocus.current;
    const target =
      last && last.isConnected && el.contains(last)
        ? last
        : el.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
    // Moved there by a key: the ring shows even though no Tab put it there.
    (target ?? el).focus({ focusVisible: true });
  };

  const togglePanel = (which?: PanelTab) => {
    const { panel: open, lastPanel: last } = latest.current;
    const target = which ?? last;
    if (open === target || (which === undefined && open !== null)) {
      setPanel(null);
    } else {
      setPanel(target);
      setLastPanel(target);
    }
  };

  useEffect(() => {
    const host = hostRef.current!;
    // Printed addresses and the server's own hyperlinks (OSC 8) follow one rule: Ctrl+click (Cmd+click)
    // opens them through the shell's opener, and hovering shows the hint.
    const links = {
      activate: (event: MouseEvent, uri: string) => {
        if (MAC ? event.metaKey : event.ctrlKey) open_url(uri);
      },
      hover: (event: MouseEvent) => {
        const box = host.getBoundingClientRect();
        setHint({ x: event.clientX - box.left, y: event.clientY - box.top });
      },
      leave: () => setHint(null),
    };
    const term = new Terminal({
      linkHandler: links,
      fontFamily: mono_font(),
      fontSize: FONT_SIZE,
      cursorBlink: true,
      scrollback: 10000,
      macOptionIsMeta: true,
      allowProposedApi: true,
      theme: terminal_colors(current_theme()),
    });
    const fit = new FitAddon();
    const search = new SearchAddon();
    term.loadAddon(fit);
    term.loadAddon(search);
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = "11";
    term.loadAddon(new WebLinksAddon(links.activate, { hover: links.hover, leave: links.leave }));
    term.open(host);
    scroll_bar_per_frame(term);
    scroll_events_per_parse(term);
    let gone = false;
    const webgl = async () => {
      // Without a graphics processor, WebGL drawn in software is slower than the DOM renderer.
      if (!has_gpu()) throw new Error("no graphics processor");
      return import("@xterm/addon-webgl");
    };
    void webgl()
      .then(({ WebglAddon }) => {
        if (gone) return "dom";
        const gl = new WebglAddon();
        gl.onContextLoss(() => gl.dispose());
        term.loadAddon(gl);
        return "webgl";
      })
      .catch(() => "dom")
      .then((renderer) => {
        // The DOM renderer stays when the GPU one cannot start.
        if (!gone) api.log("info", `terminal renderer: ${renderer}`);
      });
    try {
      fit.fit();
    } catch {
      // Hidden tabs have no size yet; the observer fits them once shown.
    }

    const write = joined_writes((d, parsed) => term.write(d, parsed));
    const pane = new SessionPane(
      tab.connectionId,
      {
        write,
        size: () => ({ cols: term.cols, rows: term.rows }),
        focus: () => term.focus(),
      },
      {
        onStatus: (s) => {
          setStatus(s);
          latest.current.onStatus(s);
        },
        onChanged: () => latest.current.onChanged(),
        onQuestion: setQuestion,
        onForwards: setForwards,
        onSession: setSessionId,
      },
    );
    parts.current = { term, fit, search, pane };

    term.attachCustomKeyEventHandler((e) => {
      const action = terminal_key(e, {
        mac: MAC,
        hasSelection: term.hasSelection(),
        fontSize: term.options.fontSize ?? FONT_SIZE,
        panelOpen: latest.current.panel !== null,
      });
      if (!action) return true;
      switch (action.kind) {
        case "pass":
          return false;
        case "copy": {
          const text = term.getSelection();
          if (text) void navigator.clipboard?.writeText(text).catch(() => {});
          if (action.clear) term.clearSelection();
          break;
        }
        case "find":
          setFindOpen(true);
          break;
        case "togglePanel":
          // The pane's own key handler toggles it.
          return false;
        case "zoom":
          term.options.fontSize = action.size;
          fit.fit();
          break;
      }
      e.preventDefault();
      return false;
    });
    const data = term.onData((d) => pane.input(d));
    // A key typed during a flood: the next writes are short again, so its answer shows soon.
    const key = term.onKey(() => write.typed());
    const resize = term.onResize(({ cols, rows }) => pane.resize(cols, rows));
    const observer = new ResizeObserver(() => {
      if (fit.proposeDimensions()) fit.fit();
    });
    observer.observe(host);
    const unsubscribe = subscribe_theme((theme) => {
      term.options.theme = terminal_colors(theme);
    });
    const onHide = () => pane.close();
    window.addEventListener("pagehide", onHide);
    const unregister = register_terminal({
      title: () => latest.current.tab.title,
      visible: () => latest.current.active,
      terminal: term,
    });
    void pane.connect();

    return () => {
      gone = true;
      unregister();
      window.removeEventListener("pagehide", onHide);
      unsubscribe();
      observer.disconnect();
      data.dispose();
      key.dispose();
      resize.dispose();
      pane.dispose();
      term.dispose();
      parts.current = null;
    };
    // One terminal and session for the pane's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Refit when the tab shows, or a question, the find bar or the panel opens or closes. An opened
  // panel takes the focus; otherwise the terminal does, unless a question or the find bar is open.
  // Going from one panel tab to the other leaves the focus where it is.
  const panelBefore = useRef(panel);
  useEffect(() => {
    const opened = panel !== null && panelBefore.current === null;
    const switched = panel !== null && panelBefore.current !== null;
    panelBefore.current = panel;
    if (!active) return;
    const frame = requestAnimationFrame(() => {
      const p = parts.current;
      if (!p) return;
      if (p.fit.proposeDimensions()) p.fit.fit();
      if (question || findOpen) return;
      if (opened) focusPanel();
      else if (!switched || !panelRef.current?.contains(document.activeElement)) p.term.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [active, question, findOpen, panel]);

  const answer = (value: string | null, save: boolean) => parts.current?.pane.answer(value, save);
  const activeForwards = forwards.filter((f) => f.state === "active").length;
  const failedForwards = forwards.filter((f) => f.state === "failed").length;
  const footer =
    status === "connected" && sessionId !== null
      ? `Connected to ${tab.title}`
      : tab.status === "connecting"
        ? "Connecting…"
        : "Not connected";

  return (
    <div
      className="terminal-pane"
      onKeyDown={(e) => {
        if (e.key.toLowerCase() === "e" && (MAC ? e.metaKey : e.ctrlKey) && e.shiftKey && !e.altKey) {
          e.preventDefault();
          togglePanel();
        } else if (e.key === "F6" && panel !== null && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
          e.preventDefault();
          if (panelRef.current?.contains(document.activeElement)) parts.current?.term.focus();
          else focusPanel();
        }
      }}
    >
      <div className="terminal-row">
        <div className="terminal-area">
          <div ref={hostRef} className="terminal-host" data-terminal />
          {findOpen && (
            <FindBar
              search={parts.current?.search ?? null}
              onClose={() => {
                parts.current?.search.clearDecorations();
                setFindOpen(false);
              }}
            />
          )}
          {hint && (
            <div className="link-hint" style={{ left: hint.x + 12, top: hint.y + 12 }}>
              {MAC ? "⌘" : "Ctrl"}+click to open link
            </div>
          )}
        </div>
        {panel && (
          <SessionPanel
            ref={panelRef}
            onFocusIn={(el) => (panelFocus.current = el)}
            onLeave={() => parts.current?.term.focus()}
            tab={panel}
            sessionId={status === "connected" ? sessionId : null}
            visible={active}
            files={files}
            forwards={forwards}
            onTab={(t) => {
              setPanel(t);
              setLastPanel(t);
            }}
            onClose={() => setPanel(null)}
            onSaveForward={onSaveForward}
            notify={notify}
          />
        )}
      </div>
      <footer className="terminal-footer">
        <span className="terminal-state">{footer}</span>
        <span className="spacer" />
        <button
          className={"footer-button" + (panel === "ports" ? " on" : "")}
          title="Port forwards"
          onClick={() => togglePanel("ports")}
        >
          <Network size={13} /> Ports
          {activeForwards > 0 && <span className="success-text"> {activeForwards}</span>}
          {failedForwards > 0 && <span className="danger-text"> {failedForwards} failed</span>}
        </button>
        <button
          className={"footer-button" + (panel === "files" ? " on" : "")}
          title="Browse files over SFTP (Ctrl+Shift+E)"
          onClick={() => togglePanel("files")}
        >
          <FolderOpen size={13} /> Files
        </button>
      </footer>
      {question?.type === "hostKey" && <HostKeyModal question={question} onAnswer={answer} />}
      {question?.type === "prompt" && (
        <PromptModal key={question.message} title={tab.title} question={question} onAnswer={answer} />
      )}
    </div>
  );
}

function FindBar({ search, onClose }: { search: SearchAddon | null; onClose: () => void }) {
  const [text, setText] = useState("");
  const [results, setResults] = useState<{ index: number; count: number } | null>(null);
  useEffect(() => {
    const sub = search?.onDidChangeResults((r) => setResults({ index: r.resultIndex, count: r.resultCount }));
    return () => sub?.dispose();
  }, [search]);
  const next = () => text && search?.findNext(text, SEARCH);
  const previous = () => text && search?.findPrevious(text, SEARCH);
  return (
    <div className="find-bar">
      <input
        className="field"
        placeholder="Find"
        autoFocus
        value={text}
        onChange={(e) => {
          const t = e.target.value;
          setText(t);
          if (t === "") search?.clearDecorations();
          else search?.findNext(t, { ...SEARCH, incremental: true });
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            if (e.shiftKey) previous();
            else next();
          } else if (e.key === "Escape") {
            e.stopPropagation();
            onClose();
          }
        }}
      />
      <span className="find-count hint" aria-live="polite">
        {match_text(text, results)}
      </span>
      <button
        className="icon-button"
        title="Previous (Shift+Enter)"
        aria-label="Previous (Shift+Enter)"
        onClick={previous}
      >
        <ChevronUp size={14} />
      </button>
      <button className="icon-button" title="Next (Enter)" aria-label="Next (Enter)" onClick={next}>
        <ChevronDown size={14} />
      </button>
      <button className="icon-button" title="Close (Esc)" aria-label="Close (Esc)" onClick={onClose}>
        <X size={14} />
      </button>
    </div>
  );
}
