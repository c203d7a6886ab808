import { AppWindow, Server } from "lucide-react";
import {
  siAlmalinux,
  siAlpinelinux,
  siArchlinux,
  siCentos,
  siDebian,
  siElementary,
  siEndeavouros,
  siFedora,
  siFreebsd,
  siGentoo,
  siKalilinux,
  siLinux,
  siLinuxmint,
  siMacos,
  siManjaro,
  siNetbsd,
  siNixos,
  siOpenbsd,
  siOpensuse,
  siPopos,
  siRaspberrypi,
  siRedhat,
  siRockylinux,
  siSlackware,
  siSuse,
  siUbuntu,
  siVoidlinux,
  siZorin,
  type SimpleIcon,
} from "simple-icons";
import type { Connection } from "../../api";
import { os_description, shown_os } from "../../lib/os";

// Brand marks by catalog id; ids without one of their own get the generic Linux mark.
const MARKS: Record<string, SimpleIcon> = {
  ubuntu: siUbuntu,
  debian: siDebian,
  rhel: siRedhat,
  fedora: siFedora,
  centos: siCentos,
  rocky: siRockylinux,
  almalinux: siAlmalinux,
  opensuse: siOpensuse,
  suse: siSuse,
  arch: siArchlinux,
  manjaro: siManjaro,
  endeavouros: siEndeavouros,
  alpine: siAlpinelinux,
  gentoo: siGentoo,
  nixos: siNixos,
  void: siVoidlinux,
  slackware: siSlackware,
  linuxmint: siLinuxmint,
  pop: siPopos,
  elementary: siElementary,
  zorin: siZorin,
  kali: siKalilinux,
  raspbian: siRaspberrypi,
  linux: siLinux,
  macos: siMacos,
  freebsd: siFreebsd,
  openbsd: siOpenbsd,
  netbsd: siNetbsd,
};

export function OsIcon({
  conn,
  size = 14,
}: {
  conn: Pick<Connection, "osId" | "osName" | "osOverride">;
  size?: number;
}) {
  const os = shown_os(conn);
  const title = os ? os_description(os) : conn.osOverride === "none" ? undefined : "OS not detected yet";
  if (!os)
    return (
      <span title={title} className="os-icon none">
        <Server size={size} aria-label={title} />
      </span>
    );
  if (os.entry.family === "windows")
    return (
      <span title={title} className="os-icon">
        <AppWindow size={size} aria-label={title} />
      </span>
    );
  const mark = MARKS[os.entry.id] ?? siLinux;
  return (
    <span title={title} className="os-icon">
      <svg role="img" aria-label={title} width={size} height={size} viewBox="0 0 24 24" fill="currentColor">
        <path d={mark.path} />
      </svg>
    </span>
  );
}
