// Texts and figures of the update screens.
import type { UpdateProgress } from "../../api";

// Installer kinds that do not update themselves; other kinds show their raw name.
export const BUNDLE_LABELS: Record<string, string> = {
  msi: "MSI installer",
  deb: ".deb package",
  rpm: ".rpm package",
};

export const UPDATE_CHECK_NOTE =
  "Once a day Spindlecrest asks its maker's web site whether a newer version exists. The request carries only the running version, the operating system and architecture, and the update channel, never account or connection data.";

export function bundle_label(bundle: string): string {
  return BUNDLE_LABELS[bundle] ?? bundle;
}

// Bytes as megabytes (1,048,576 bytes) with one decimal: "3.5 MB".
export function megabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function progress_text(p: UpdateProgress): string {
  if (p.kind === "installing") return "Installing… Spindlecrest will restart.";
  let text = "Downloading… " + megabytes(p.downloaded);
  if (p.total !== null) text += " of " + megabytes(p.total);
  return text;
}

// How full the bar is, 0 to 1, and whether it pulses (a download of unknown size).
export function progress_bar(p: UpdateProgress): { fill: number; pulsing: boolean } {
  if (p.kind === "installing") return { fill: 1, pulsing: false };
  if (p.total === null || p.total <= 0) return { fill: 1, pulsing: true };
  return { fill: Math.min(1, p.downloaded / p.total), pulsing: false };
}
