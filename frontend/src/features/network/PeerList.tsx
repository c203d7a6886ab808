// The peers section: adding a device by address, and one row per known device.
import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Copy, Monitor, RefreshCw, TriangleAlert, X } from "lucide-react";
import { error_text } from "../../api";
import { net_api, type PeerInfo } from "../../api/net";
import { relative_time } from "../../lib/time";
import { useBusy, type Notify } from "./busy";
import { TRUST_BADGES, add_peer_toast, contact_toast, reach_text, type Badge, type ToastText } from "./format";

export function BadgeView({ badge }: { badge: Badge }) {
  return (
    <span className={"badge tone-" + badge.tone} title={badge.title}>
      {badge.label}
    </span>
  );
}

// The rows' icons are drawn once and referenced: hundreds of rows then cost a few elements each.
const ICONS = { copy: Copy, contact: RefreshCw, remove: X, device: Monitor, mismatch: TriangleAlert };
type IconName = keyof typeof ICONS;

function IconSprite() {
  return (
    <svg className="icon-sprite" aria-hidden="true">
      {Object.entries(ICONS).map(([name, Drawn]) => (
        <symbol key={name} id={"peer-icon-" + name} viewBox="0 0 24 24">
          <Drawn />
        </symbol>
      ))}
    </svg>
  );
}

function Icon({ name, size = 14, className }: { name: IconName; size?: number; className?: string }) {
  return (
    <svg width={size} height={size} className={className} aria-hidden="true">
      <use href={"#peer-icon-" + name} />
    </svg>
  );
}

const lower_time = (ms: number, now: number) => relative_time(ms, "", now).toLowerCase();

interface Props {
  peers: PeerInfo[];
  online: boolean;
  notify: Notify;
  reload: () => Promise<void>;
}

export function PeersSection({ peers, online, notify, reload }: Props) {
  const now = Date.now();
  const toast = (t: ToastText) => notify(t.text, t.error);
  return (
    <section className="section">
      <h3>Peers</h3>
      <AddPeerForm online={online} notify={notify} reload={reload} toast={toast} />
      {peers.length === 0 ? (
        <p className="hint">No peers yet. Devices on this network appear here automatically; add others by address.</p>
      ) : (
        <>
          <IconSprite />
          <PeerRows peers={peers} online={online} now={now} notify={notify} reload={reload} toast={toast} />
        </>
      )}
    </section>
  );
}

const ROW_ESTIMATE = 76;
const estimateSize = () => ROW_ESTIMATE;

// Only the rows near the dialog's visible part are made; the list keeps the height of all of them.
function PeerRows({ peers, ...row }: Omit<RowProps, "peer"> & { peers: PeerInfo[] }) {
  const list = useRef<HTMLUListElement>(null);
  const [offset, setOffset] = useState(0);
  const getScrollElement = useCallback(() => list.current?.closest<HTMLElement>(".modal-body") ?? null, []);
  const getItemKey = useCallback((i: number) => peers[i]?.nodeId ?? i, [peers]);
  // The list's place in the scrolled body moves with the sections above it, so this runs after
  // every render; it sets the offset only when it moved, which ends the chain.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const body = getScrollElement();
    if (!list.current || !body) return;
    const top = list.current.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    if (Math.abs(top - offset) >= 1) setOffset(top);
  });
  const virtualizer = useVirtualizer({
    count: peers.length,
    getScrollElement,
    estimateSize,
    getItemKey,
    overscan: 6,
    scrollMargin: offset,
    initialRect: { width: 0, height: 800 },
  });
  return (
    <ul ref={list} className="peer-list" aria-label="Peers" style={{ height: virtualizer.getTotalSize() }}>
      {virtualizer.getVirtualItems().map((v) => (
        <PeerRow
          key={v.key}
          peer={peers[v.index]}
          index={v.index}
          measure={virtualizer.measureElement}
          style={{ transform: `translateY(${v.start - offset}px)` }}
          {...row}
        />
      ))}
    </ul>
  );
}

function AddPeerForm({ online, notify, reload, toast }: Omit<Props, "peers"> & { toast: (t: ToastText) => void }) {
  const [address, setAddress] = useState("");
  const [running, run] = useBusy(notify);
  const add = async () => {
    const text = address.trim();
    if (text === "" || running) return;
    await run(async () => {
      const peer = await net_api.add_peer(text);
      setAddress("");
      await reload();
      toast(add_peer_toast(peer, online));
    });
  };
  return (
    <div className="peer-add">
      <label className="field-label grow">
        Peer address
        <input
          className="field mono"
          placeholder="node-id@192.168.1.20:47474"
          spellCheck={false}
          value={address}
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void add();
          }}
        />
      </label>
      <button className="button" disabled={running || address.trim() === ""} onClick={() => void add()}>
        {running ? "Connecting…" : "Add peer"}
      </button>
    </div>
  );
}

interface RowProps {
  peer: PeerInfo;
  online: boolean;
  now: number;
  notify: Notify;
  reload: () => Promise<void>;
  toast: (t: ToastText) => void;
}

interface PlacedRow extends RowProps {
  index: number;
  measure: (el: Element | null) => void;
  style: CSSProperties;
}

function PeerRow({ peer: p, online, now, notify, reload, toast, index, measure, style }: PlacedRow) {
  const [contacting, run] = useBusy(notify);
  const known = p.trust === "sameUser" || p.trust === "knownUser";
  const icon = p.trust === "keyMismatch" ? "danger-text" : p.nearby ? "success-text" : "faint";
  const ids = (p.deviceId ? p.deviceId + " · " : "") + p.nodeId.slice(0, 16) + "…";
  const where = p.addresses.length > 0 ? " · " + p.addresses.join(", ") : "";
  let contact = p.lastSeen
    ? "Last contact " + lower_time(p.lastSeen, now)
    : p.lastError
      ? "Not reached yet"
      : "Not contacted yet";
  if (known) contact += p.lastSyncAt ? " · synced " + lower_time(p.lastSyncAt, now) : " · not synced yet";

  const contactNow = () =>
    run(async () => {
      toast(contact_toast(await net_api.contact_peer(p.nodeId)));
      await reload();
    });
  const remove = async () => {
    try {
      await net_api.remove_peer(p.nodeId);
      await reload();
    } catch (e) {
      notify(error_text(e), true);
    }
  };

  return (
    <li className="peer-row" ref={measure} data-index={index} style={style}>
      <span className={"peer-icon " + icon}>
        <Icon name={p.trust === "keyMismatch" ? "mismatch" : "device"} size={16} />
      </span>
      <div className="peer-main">
        <div className="peer-title">
          <strong>{p.displayName ?? "Unknown device"}</strong>
          {p.trust && <BadgeView badge={TRUST_BADGES[p.trust]} />}
          {p.nearby && (
            <span className="badge" title="Seen on this network">
              On this network
            </span>
          )}
          {p.isManual && <span className="badge">Manual</span>}
        </div>
        <div className="mono small peer-ids" title={p.fingerprint ?? p.nodeId}>
          {ids + where}
        </div>
        <div className="hint">{contact}</div>
        {p.lastError && (
          <div className="danger-text small" title={p.lastError}>
            {reach_text(p.lastError)}
          </div>
        )}
        {p.syncError && p.syncError !== p.lastError && (
          <div className="danger-text small" title={p.syncError}>
            {"Sync: " + reach_text(p.syncError)}
          </div>
        )}
      </div>
      <div className="peer-actions">
        <button
          className="icon-button"
          title="Copy node ID"
          aria-label="Copy node ID"
          onClick={() => void navigator.clipboard?.writeText(p.nodeId).catch(() => {})}
        >
          <Icon name="copy" />
        </button>
        <button
          className="icon-button"
          title={online ? "Contact now" : "Turn on peer networking first"}
          aria-label="Contact now"
          disabled={!online || contacting}
          onClick={() => void contactNow()}
        >
          <Icon name="contact" className={contacting ? "spin" : undefined} />
        </button>
        <RemoveButton manual={p.isManual} onRemove={() => void remove()} />
      </div>
    </li>
  );
}

function RemoveButton({ manual, onRemove }: { manual: boolean; onRemove: () => void }) {
  const title = manual ? "Remove" : "Forget (it reappears if it's still on this network)";
  return (
    <button className="icon-button" title={title} aria-label={title} onClick={onRemove}>
      <Icon name="remove" />
    </button>
  );
}
