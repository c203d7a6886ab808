// The "Network & peers" dialog: networking on and off, sync, pairing, this device, settings and peers.
import { useCallback, useEffect, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { api, error_text, listen_event, type Storage } from "../../api";
import { net_api, type NetSettings, type NetStatus, type PeerInfo } from "../../api/net";
import { Modal } from "../../ui/Modal";
import { relative_time } from "../../lib/time";
import { KeyRow } from "../security/ProfileDialog";
import { STATE_BADGES, sync_report_toast, synced_with } from "./format";
import { PairingPanel, type PairMode } from "./PairingPanel";
import { BadgeView, PeersSection } from "./PeerList";
import { SettingsSection } from "./SettingsSection";
import { useBusy, type Notify } from "./busy";

interface Props {
  onClose: () => void;
  notify: Notify;
  // Opens on entering a pairing code.
  pair?: "enter";
}

export function NetworkDialog({ onClose, notify, pair }: Props) {
  const [status, setStatus] = useState<NetStatus | null>(null);
  const [peers, setPeers] = useState<PeerInfo[]>([]);
  const [storage, setStorage] = useState<Storage | null>(null);
  const [edited, setEdited] = useState<NetSettings | null>(null);
  const [configuring, runConfigure] = useBusy(notify);
  const [pairMode, setPairMode] = useState<PairMode>(pair ?? null);
  // Every read of the status is numbered; an answer older than the one shown is dropped.
  const issued = useRef(0);
  const shown = useRef(0);

  const show = useCallback((seq: number, next: NetStatus): boolean => {
    if (seq <= shown.current) return false;
    if (shown.current === 0) {
      setEdited(next.settings);
      if (next.pairing) setPairMode("show");
    }
    shown.current = seq;
    setStatus(next);
    return true;
  }, []);

  const load = useCallback(async () => {
    const seq = ++issued.current;
    try {
      const [next, list, profile] = await Promise.all([net_api.net_status(), net_api.list_peers(), api.get_profile()]);
      if (!show(seq, next)) return;
      setPeers(list);
      setStorage(profile.storage);
    } catch (e) {
      notify(error_text(e), true);
    }
  }, [notify, show]);

  useEffect(() => {
    void load();
    return listen_event("network-changed", () => void load());
  }, [load]);

  // Saves `settings`; only a save of the edits puts the answer into the edits.
  const configure = (settings: NetSettings, isSave: boolean) =>
    runConfigure(async () => {
      const seq = ++issued.current;
      const next = await net_api.net_configure(settings);
      show(seq, next);
      if (isSave) setEdited(next.settings);
      await load();
    });

  const saved = status?.settings;
  const online = status?.state === "online";
  return (
    <Modal title="Network & peers" onClose={onClose} className="network-dialog">
      {status && saved && edited && (
        <>
          <section className="section">
            <div className="section-title">
              <h3>Peer networking</h3>
              <BadgeView badge={STATE_BADGES[status.state]} />
            </div>
            <p className="hint">
              Lets your other devices connect straight to this one, encrypted end to end, and keeps your workspace in
              sync between them. Nothing goes through a server unless you turn on a relay.
            </p>
            <div className="row-actions">
              <button
                className={"button" + (saved.enabled ? "" : " primary")}
                disabled={configuring}
                onClick={() => void configure({ ...saved, enabled: !saved.enabled }, false)}
              >
                {saved.enabled ? "Turn off" : "Turn on"}
              </button>
            </div>
            {status.error && <div className="danger-box">{status.error}</div>}
            {status.warning && <div className="warning-box">{status.warning}</div>}
          </section>
          {online && <SyncSection status={status} peers={peers} notify={notify} reload={load} />}
          {online && (
            <PairingPanel
              status={status}
              peers={peers}
              storage={storage}
              mode={pairMode}
              setMode={setPairMode}
              notify={notify}
              reload={load}
            />
          )}
          {online && status.nodeId && <DeviceSection status={status} nodeId={status.nodeId} />}
          <SettingsSection
            edited={edited}
            saved={saved}
            busy={configuring}
            onEdit={setEdited}
            onSave={() => void configure({ ...edited, enabled: saved.enabled }, true)}
          />
          <PeersSection peers={peers} online={online} notify={notify} reload={load} />
        </>
      )}
    </Modal>
  );
}

interface SyncProps {
  status: NetStatus;
  peers: PeerInfo[];
  notify: Notify;
  reload: () => Promise<void>;
}

function SyncSection({ status, peers, notify, reload }: SyncProps) {
  const [running, run] = useBusy(notify);
  const busy = running || status.syncing;
  const hasOwnDevice = peers.some((p) => p.trust === "sameUser");
  const now = Date.now();
  const syncNow = () =>
    run(async () => {
      const t = sync_report_toast(await net_api.sync_now());
      notify(t.text, t.error);
      await reload();
    });
  return (
    <section className="section">
      <h3>Sync</h3>
      <button
        className="button icon-text"
        title="Sync with your devices now"
        disabled={busy}
        onClick={() => void syncNow()}
      >
        <RefreshCw size={14} className={busy ? "spin" : undefined} />
        {busy ? "Syncing…" : "Sync now"}
      </button>
      <ul className="workspace-sync">
        {status.workspaces.map((w) => (
          <li key={w.teamId}>
            <span>{w.name}</span>
            <span className="hint">
              {w.lastSyncAt
                ? `${synced_with(w.devices)} · ${relative_time(w.lastSyncAt, "", now).toLowerCase()}`
                : hasOwnDevice
                  ? "Not synced yet"
                  : "Only on this device. Pair another device to sync it."}
            </span>
          </li>
        ))}
      </ul>
      <p className="hint">
        Changes go out as you make them and every minute while your devices can reach each other. Edits made offline
        merge field by field when they meet.
      </p>
    </section>
  );
}

function DeviceSection({ status, nodeId }: { status: NetStatus; nodeId: string }) {
  return (
    <section className="section">
      <h3>This device</h3>
      <KeyRow label="Node ID" value={nodeId} tip="This device's transport key (Ed25519, hex)" />
      {status.addresses.length > 0 && status.shareAddress && (
        <KeyRow label="Address" value={status.shareAddress} tip="Add this on another device" />
      )}
      <div className="key-row">
        <span className="key-label">Reachable at</span>
        <span className="key-value mono reachable">
          {status.addresses.length > 0 ? (
            status.addresses.map((a) => <span key={a}>{a}</span>)
          ) : (
            <span>No network addresses yet</span>
          )}
          {status.port !== null && <span>{"UDP port " + status.port}</span>}
        </span>
      </div>
      {status.relayUrl && (
        <div className="key-row">
          <span className="key-label">Relay</span>
          <span className="key-value">{status.relayConnected ? "Connected" : "Connecting…"}</span>
        </div>
      )}
      <p className="hint">
        To connect over Tailscale, ZeroTier or WireGuard, copy the address and add it on your other device.
      </p>
    </section>
  );
}
