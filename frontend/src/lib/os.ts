// The OS catalog: ids, labels and families, and the OS a connection shows.
import type { Connection } from "../api";

export type OsFamily = "linux" | "macos" | "bsd" | "windows";

export interface OsEntry {
  id: string;
  label: string;
  family: OsFamily;
}

const LINUX: [string, string][] = [
  ["ubuntu", "Ubuntu"],
  ["debian", "Debian"],
  ["rhel", "Red Hat Enterprise Linux"],
  ["fedora", "Fedora"],
  ["centos", "CentOS"],
  ["rocky", "Rocky Linux"],
  ["almalinux", "AlmaLinux"],
  ["oracle", "Oracle Linux"],
  ["amazon", "Amazon Linux"],
  ["opensuse", "openSUSE"],
  ["suse", "SUSE Linux Enterprise"],
  ["arch", "Arch Linux"],
  ["manjaro", "Manjaro"],
  ["endeavouros", "EndeavourOS"],
  ["alpine", "Alpine Linux"],
  ["gentoo", "Gentoo"],
  ["nixos", "NixOS"],
  ["void", "Void Linux"],
  ["slackware", "Slackware"],
  ["linuxmint", "Linux Mint"],
  ["pop", "Pop!_OS"],
  ["elementary", "elementary OS"],
  ["zorin", "Zorin OS"],
  ["kali", "Kali Linux"],
  ["raspbian", "Raspberry Pi OS"],
  ["linux", "Linux (other)"],
];

export const OS_CATALOG: readonly OsEntry[] = [
  ...LINUX.map(([id, label]) => ({ id, label, family: "linux" as const })),
  { id: "macos", label: "macOS", family: "macos" },
  { id: "freebsd", label: "FreeBSD", family: "bsd" },
  { id: "openbsd", label: "OpenBSD", family: "bsd" },
  { id: "netbsd", label: "NetBSD", family: "bsd" },
  { id: "windows", label: "Windows", family: "windows" },
];

const BY_ID = new Map(OS_CATALOG.map((e) => [e.id, e]));

export function os_entry(id: string | null | undefined): OsEntry | null {
  return id ? (BY_ID.get(id) ?? null) : null;
}

export interface ShownOs {
  entry: OsEntry;
  detected: boolean;
  // The detected name, when it describes the shown OS.
  detail: string | null;
}

// The OS a connection shows: none with the override "none", else the override's, else the detected one.
export function shown_os(c: Pick<Connection, "osId" | "osName" | "osOverride">): ShownOs | null {
  const override = (c.osOverride as string | null | undefined) ?? null;
  const osId = (c.osId as string | null | undefined) ?? null;
  const osName = (c.osName as string | null | undefined) ?? null;
  if (override === "none") return null;
  const entry = os_entry(override ?? osId);
  if (!entry) return null;
  const detected = override === null;
  const detail = detected || override === osId ? osName : null;
  return { entry, detected, detail };
}

// "Ubuntu 22.04.4 LTS (detected)", or the label of a chosen OS.
export function os_description(os: ShownOs): string {
  return (os.detail || os.entry.label) + (os.detected ? " (detected)" : "");
}

// The first option of the OS selector.
export function detected_option_label(c: Pick<Connection, "osId" | "osName">): string {
  const osId = (c.osId as string | null | undefined) ?? null;
  const osName = (c.osName as string | null | undefined) ?? null;
  const entry = os_entry(osId);
  if (entry) return `Detected: ${osName || entry.label}`;
  return osName || "Not detected yet";
}
