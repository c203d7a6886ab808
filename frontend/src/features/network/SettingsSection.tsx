// The network settings form: discovery, relay and port, saved only when they differ from the stored ones.
import type { NetSettings, RelayMode } from "../../api/net";

const RELAY_NOTES: Record<RelayMode, string> = {
  off: "Direct connections only: devices on this network, on a VPN, or at an address you enter. Nothing is sent to anyone else.",
  public:
    "Public relays and address lookup help reach devices behind NATs. Traffic stays end-to-end encrypted, but those servers see which devices connect.",
  custom: "Uses a relay you run. Every device that should reach this one needs the same relay.",
};

// The relay URL counts only for a relay of one's own.
export function settings_differ(edited: NetSettings, saved: NetSettings): boolean {
  return (
    edited.discovery !== saved.discovery ||
    edited.relay !== saved.relay ||
    edited.port !== saved.port ||
    (edited.relay === "custom" && edited.relayUrl.trim() !== saved.relayUrl.trim())
  );
}

// A typed port clamped to 0-65535; what is not a number reads as 0.
export function read_port(text: string): number {
  const n = Math.trunc(Number(text));
  if (Number.isNaN(n)) return 0;
  return Math.min(65535, Math.max(0, n));
}

interface Props {
  edited: NetSettings;
  saved: NetSettings;
  busy: boolean;
  onEdit: (settings: NetSettings) => void;
  onSave: () => void;
}

export function SettingsSection({ edited, saved, busy, onEdit, onSave }: Props) {
  const edit = (change: Partial<NetSettings>) => onEdit({ ...edited, ...change });
  return (
    <section className="section">
      <h3>Settings</h3>
      <label className="check">
        <input type="checkbox" checked={edited.discovery} onChange={(e) => edit({ discovery: e.target.checked })} />
        Find devices on this network
      </label>
      <p className="note">Announces this device on the local network (mDNS) and finds other Spindlecrest devices.</p>
      <div className="field-pair">
        <label className="field-label grow">
          Relay
          <select className="field" value={edited.relay} onChange={(e) => edit({ relay: e.target.value as RelayMode })}>
            <option value="off">Off (recommended)</option>
            <option value="public">Public relays</option>
            <option value="custom">My own relay</option>
          </select>
        </label>
        <label className="field-label port">
          UDP port
          <input
            className="field"
            type="number"
            min={0}
            max={65535}
            value={edited.port}
            onChange={(e) => edit({ port: read_port(e.target.value) })}
          />
        </label>
      </div>
      {edited.relay === "custom" && (
        <label className="field-label">
          Relay URL
          <input
            className="field"
            placeholder="https://relay.example.com"
            spellCheck={false}
            value={edited.relayUrl}
            onChange={(e) => edit({ relayUrl: e.target.value })}
          />
        </label>
      )}
      <p className="note">{RELAY_NOTES[edited.relay]}</p>
      {settings_differ(edited, saved) && (
        <div className="row-actions">
          <button className="button" onClick={() => onEdit(saved)}>
            Discard
          </button>
          <button className="button primary" disabled={busy} onClick={onSave}>
            {saved.enabled ? "Save and restart" : "Save"}
          </button>
        </div>
      )}
    </section>
  );
}
