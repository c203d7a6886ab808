// Known hosts: the records the dialog lists, its filter, and the authority line a user pastes.
import type { KnownHost } from "../api";

// Rows whose "host:port fingerprint" holds the trimmed filter, ignoring case.
export function filter_known_hosts(rows: readonly KnownHost[], filter: string): KnownHost[] {
  const f = filter.trim().toLowerCase();
  if (f === "") return [...rows];
  return rows.filter((k) => `${k.host}:${k.port} ${k.fingerprint}`.toLowerCase().includes(f));
}

// "host" or "host:2222"; an authority shows its patterns alone.
export function known_host_label(k: KnownHost): string {
  return k.isCertAuthority || k.port === 22 ? k.host : `${k.host}:${k.port}`;
}

const CA_LINE = /^\s*@cert-authority\s+(\S+)\s+([\s\S]*?)\s*$/;

// A pasted "@cert-authority PATTERNS KEY" line gives its patterns and the key alone;
// any other text is the key as it is.
export function split_ca_paste(text: string): { patterns: string | null; key: string } {
  const m = CA_LINE.exec(text);
  return m ? { patterns: m[1], key: m[2] } : { patterns: null, key: text };
}
