// Port forwards: the form's field parser, the one-line label, and the kinds' texts.
import type { ForwardKind, PortForward } from "../api";

export const FORWARD_KINDS: { kind: ForwardKind; label: string; hint: string; badge: string; badgeTitle: string }[] = [
  {
    kind: "local",
    label: "Local",
    hint: "A port on this computer that reaches a host through the server (ssh -L)",
    badge: "L",
    badgeTitle: "Local forward (-L)",
  },
  {
    kind: "remote",
    label: "Remote",
    hint: "A port on the server that reaches a host through this computer (ssh -R)",
    badge: "R",
    badgeTitle: "Remote forward (-R)",
  },
  {
    kind: "dynamic",
    label: "SOCKS",
    hint: "A SOCKS5 proxy on this computer that connects through the server (ssh -D)",
    badge: "D",
    badgeTitle: "SOCKS proxy (-D)",
  },
];

export const kind_info = (kind: ForwardKind) => FORWARD_KINDS.find((k) => k.kind === kind)!;

// "[::1]:8080", "0.0.0.0:8080" or "8080" to a host and a port 1..65535; null when it is none of them.
export function parse_forward_field(text: string): { host: string; port: number } | null {
  const t = text.trim();
  let host = "";
  let portText = t;
  const bracketed = /^\[([^\]]*)\]:(.*)$/.exec(t);
  if (bracketed) {
    host = bracketed[1].trim();
    portText = bracketed[2];
  } else {
    const colon = t.lastIndexOf(":");
    if (colon >= 0) {
      host = t.slice(0, colon).trim();
      portText = t.slice(colon + 1);
      if (host.includes(":")) return null;
    }
  }
  if (!/^\d+$/.test(portText)) return null;
  const port = Number(portText);
  if (port < 1 || port > 65535) return null;
  return { host, port };
}

export const LISTEN_ERROR = "Enter a listening port, e.g. 8080 or 0.0.0.0:8080";
export const DEST_ERROR = "Enter a destination host and port, e.g. localhost:5432";

// The form's result: the forward, or the message to show.
export function forward_from_fields(kind: ForwardKind, listen: string, dest: string): PortForward | string {
  const l = parse_forward_field(listen);
  if (!l) return LISTEN_ERROR;
  const f: PortForward = { kind, bindHost: l.host, bindPort: l.port, destHost: "", destPort: 0 };
  if (kind === "dynamic") return f;
  const d = parse_forward_field(dest);
  if (!d || d.host === "") return DEST_ERROR;
  return { ...f, destHost: d.host, destPort: d.port };
}

const bracket = (host: string) => (host.includes(":") ? `[${host}]` : host);

export function forward_label(f: PortForward): string {
  const bind = `${bracket(f.bindHost) || "localhost"}:${f.bindPort}`;
  const dest = `${bracket(f.destHost)}:${f.destPort}`;
  switch (f.kind) {
    case "local":
      return `${bind} → ${dest}`;
    case "remote":
      return `server ${bind} → ${dest}`;
    case "dynamic":
      return `SOCKS proxy on ${bind}`;
  }
}

// The buttons of one forward of a live session.
export function forward_actions(e: {
  forward: PortForward;
  saved: boolean;
  state: "starting" | "active" | "stopped" | "failed";
}) {
  const active = e.state === "active";
  const host = e.forward.bindHost === "" || e.forward.bindHost === "*" ? "localhost" : bracket(e.forward.bindHost);
  const address = `${host}:${e.forward.bindPort}`;
  const reachable = active && e.forward.kind !== "remote";
  return {
    copy: reachable ? address : null,
    open: reachable && e.forward.kind === "local" ? `http://${address}` : null,
    toggle: active || e.state === "starting" ? ("Stop" as const) : ("Start" as const),
    remove: !e.saved,
  };
}
