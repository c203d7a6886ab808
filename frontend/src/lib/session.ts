// One terminal tab's session: connect attempts, input, questions, and the lines the tab writes.
import {
  api,
  Channel,
  type ForwardEntry,
  type HostKeyQuestion,
  type Question,
  type SessionEvent,
  type SessionId,
} from "../api";
import type { TabStatus } from "./tabs";

// What the session writes to; the terminal in the tab, a recorder in tests. `parsed` runs once the
// terminal has taken the data in.
export interface TerminalSink {
  write(data: string | Uint8Array, parsed?: () => void): void;
  size(): { cols: number; rows: number };
  focus(): void;
}

export interface SessionHooks {
  onStatus(status: TabStatus): void;
  onChanged(): void;
  onQuestion(question: Question | null): void;
  onForwards(forwards: ForwardEntry[]): void;
  onSession(sessionId: SessionId | null): void;
}

export const red = (text: string) => `\x1b[31m${text}\x1b[0m`;
export const grey_line = (text: string) => `\x1b[90m${text}\x1b[0m\r\n`;

// "Connection closed." or "Connection closed (exit status 130)."
export function closed_line(exitStatus: number | null): string {
  const status = exitStatus !== null && exitStatus !== 0 ? ` (exit status ${exitStatus})` : "";
  return `Connection closed${status}.`;
}

export const crlf = (text: string) => text.replace(/\r?\n/g, "\r\n");

// The lines a changed host key leaves in the tab: the warning, the new key and the trusted ones.
export function changed_key_record(q: HostKeyQuestion): string {
  const t = host_key_texts(q);
  const lines = [red(t.title), t.text, `${t.keyLabel}: ${q.fingerprint}`];
  for (const f of q.knownFingerprints) lines.push(`Previously trusted: ${f}`);
  return lines.join("\r\n") + "\r\n";
}

export class SessionPane {
  private generation = 0;
  private sessionId: SessionId | null = null;
  private status: TabStatus = "connecting";
  private pending = "";
  private writing = false;
  private channel: Channel<SessionEvent> | null = null;
  private disposed = false;
  private question: Question | null = null;
  // The user turned down this attempt's host key: a new one is their own choice, not an error.
  private refusedKey: "new" | "changed" | null = null;
  // Output the terminal has not parsed yet; settled at once when the pane goes.
  private unparsed = new Set<() => void>();

  constructor(
    private readonly connectionId: string,
    private readonly sink: TerminalSink,
    private readonly hooks: SessionHooks,
  ) {}

  get currentSession(): string | null {
    return this.sessionId;
  }

  get currentStatus(): TabStatus {
    return this.status;
  }

  private setStatus(status: TabStatus): void {
    this.status = status;
    this.hooks.onStatus(status);
  }

  private setSession(id: string | null): void {
    this.sessionId = id;
    this.hooks.onSession(id);
  }

  async connect(): Promise<void> {
    if (this.disposed) return;
    const attempt = ++this.generation;
    this.channel?.close();
    this.setStatus("connecting");
    this.hooks.onForwards([]);
    this.pending = "";
    this.question = null;
    this.refusedKey = null;
    const channel = new Channel<SessionEvent>(
      (event) => {
        if (attempt === this.generation) this.onEvent(event);
      },
      // The output's delivery counts as done once the terminal has parsed it, so a fast server
      // waits for a slow terminal instead of filling its buffer.
      (bytes) => {
        if (attempt !== this.generation) return;
        return new Promise<void>((resolve) => {
          this.unparsed.add(resolve);
          this.sink.write(bytes, () => {
            this.unparsed.delete(resolve);
            resolve();
          });
        });
      },
    );
    this.channel = channel;
    let id: string;
    try {
      id = await api.ssh_open(this.connectionId, this.sink.size(), channel);
    } catch (e) {
      if (attempt !== this.generation) return;
      this.sink.write(red(typeof e === "string" ? e : String(e)) + "\r\n");
      this.sink.write(grey_line("Press Enter to retry."));
      this.setStatus("error");
      return;
    }
    if (attempt !== this.generation) {
      void api.ssh_close(id).catch(() => {});
      return;
    }
    this.setSession(id);
    void this.flush();
  }

  private onEvent(event: SessionEvent): void {
    switch (event.type) {
      case "status":
        this.sink.write(grey_line(event.message));
        break;
      case "banner":
        this.sink.write(crlf(event.message));
        break;
      case "hostKey":
        // A changed key stays on record in the tab, whatever the answer.
        if (event.knownFingerprints.length > 0) this.sink.write(changed_key_record(event));
        this.ask(event);
        break;
      case "prompt":
        this.ask(event);
        break;
      case "connected":
        this.setStatus("connected");
        this.hooks.onChanged();
        this.sink.focus();
        break;
      case "forwards":
        this.hooks.onForwards(event.forwards);
        break;
      case "osDetected":
        this.hooks.onChanged();
        break;
      case "closed":
        this.ask(null);
        this.setSession(null);
        if (event.error !== null && this.refusedKey === "new") {
          this.sink.write("\r\n" + grey_line(event.error));
          this.setStatus("closed");
        } else if (event.error !== null) {
          this.sink.write("\r\n" + red(event.error) + "\r\n");
          this.setStatus("error");
        } else {
          this.sink.write("\r\n" + grey_line(closed_line(event.exitStatus)));
          this.setStatus("closed");
        }
        this.sink.write(grey_line("Press Enter to reconnect."));
        break;
    }
  }

  // Terminal input: keystrokes while connected, Enter to reconnect after the end.
  input(data: string): void {
    if (this.status === "connected") {
      this.pending += data;
      void this.flush();
    } else if ((this.status === "closed" || this.status === "error") && data === "\r") {
      this.sink.write("\r\n");
      void this.connect();
    }
  }

  // One write in flight; what is typed meanwhile goes out together in the next one.
  private async flush(): Promise<void> {
    if (this.writing) return;
    this.writing = true;
    try {
      while (this.pending !== "" && this.sessionId !== null) {
        const data = this.pending;
        this.pending = "";
        await api.ssh_write(this.sessionId, data);
      }
    } catch {
      // A failed write ends this flush; the session's end arrives as its own event.
    } finally {
      this.writing = false;
    }
  }

  resize(cols: number, rows: number): void {
    if (this.sessionId === null) return;
    void api.ssh_resize(this.sessionId, { cols, rows }).catch(() => {});
  }

  private ask(question: Question | null): void {
    this.question = question;
    this.hooks.onQuestion(question);
  }

  answer(value: string | null, save: boolean): void {
    const q = this.question;
    if (q?.type === "hostKey" && value === null) this.refusedKey = q.knownFingerprints.length > 0 ? "changed" : "new";
    this.ask(null);
    if (this.sessionId !== null) {
      void api.ssh_reply(this.sessionId, value, save).catch(() => {});
    }
    this.sink.focus();
  }

  // Closes the held session; the pane stays usable (a page hide).
  close(): void {
    if (this.sessionId !== null) void api.ssh_close(this.sessionId).catch(() => {});
  }

  dispose(): void {
    this.disposed = true;
    this.generation++;
    this.close();
    this.channel?.close();
    this.channel = null;
    for (const resolve of this.unparsed) resolve();
    this.unparsed.clear();
  }
}

// The texts of the host-key question.
export function host_key_texts(q: HostKeyQuestion) {
  const known = q.knownFingerprints.length > 0;
  const host = q.port === 22 ? q.host : `${q.host}:${q.port}`;
  const kind = q.keyType.replace(/^ssh-/, "").toUpperCase();
  return known
    ? {
        known,
        title: "Host key changed",
        text: `The key presented by ${host} doesn't match the one you trusted before. Someone may be intercepting this connection, or the server was reinstalled. Only continue if you know why the key changed.`,
        keyLabel: `New ${kind} key`,
        confirm: "Replace key and connect",
        cancel: "Disconnect",
      }
    : {
        known,
        title: "Trust this host?",
        text: `This is the first connection to ${host}. Check that the fingerprint matches the server before trusting it.`,
        keyLabel: `${kind} key`,
        confirm: "Trust and connect",
        cancel: "Cancel",
      };
}

export type TerminalKeyAction =
  | { kind: "pass" }
  | { kind: "copy"; clear: boolean }
  | { kind: "find" }
  | { kind: "togglePanel" }
  | { kind: "zoom"; size: number };

export const FONT_SIZE = 13;
const clamp_font = (n: number) => Math.min(28, Math.max(8, n));

export interface TerminalKeyPress {
  type: string;
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// What the terminal does with a key-down; null leaves it to the terminal itself.
// "pass" keeps it from the terminal, so it reaches the window or the web view's paste.
export function terminal_key(
  e: TerminalKeyPress,
  c: { mac: boolean; hasSelection: boolean; fontSize: number; panelOpen?: boolean },
): TerminalKeyAction | null {
  if (e.type !== "keydown") return null;
  const mod = c.mac ? e.metaKey : e.ctrlKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.ctrlKey && key === "Tab") return { kind: "pass" };
  // F6 moves the focus to the open side panel; without one it is the shell's.
  if (key === "F6" && c.panelOpen && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) return { kind: "pass" };
  if (mod && e.shiftKey) {
    if (key === "k" || key === "w") return { kind: "pass" };
    if (key === "f") return { kind: "find" };
    if (key === "e") return { kind: "togglePanel" };
    if (key === "c") return { kind: "copy", clear: false };
    if (key === "v") return { kind: "pass" };
  }
  if (key === "c" && !e.shiftKey && !e.altKey) {
    if (c.mac ? e.metaKey : e.ctrlKey && c.hasSelection) return { kind: "copy", clear: true };
  }
  if (key === "v" && !e.altKey && (c.mac ? e.metaKey : e.ctrlKey)) return { kind: "pass" };
  if (mod && !e.shiftKey) {
    if (key === "=" || key === "+") return { kind: "zoom", size: clamp_font(c.fontSize + 1) };
    if (key === "-") return { kind: "zoom", size: clamp_font(c.fontSize - 1) };
    if (key === "0") return { kind: "zoom", size: FONT_SIZE };
  }
  return null;
}

// "3 of 12", "No results", or nothing while the field is empty; past the search's limit the place is unknown.
export function match_text(text: string, results: { index: number; count: number } | null): string {
  if (text === "" || results === null) return "";
  if (results.count === 0) return "No results";
  return results.index < 0 ? `${results.count}+ matches` : `${results.index + 1} of ${results.count}`;
}
