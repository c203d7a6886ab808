// Pairing: showing a code on the device that has the data, or entering one on the new device.
import { useEffect, useRef, useState } from "react";
import { Copy } from "lucide-react";
import { error_text, type Storage } from "../../api";
import { net_api, type NetStatus, type PeerInfo } from "../../api/net";
import { useStore } from "../../state/store";
import { NameFirst } from "../security/NameFirst";
import { useBusy, type Notify } from "./busy";
import { expiry_line, pair_toast, paired_with, peer_name } from "./format";

export type PairMode = "show" | "enter" | null;

interface Props {
  status: NetStatus;
  peers: PeerInfo[];
  storage: Storage | null;
  mode: PairMode;
  setMode: (mode: PairMode) => void;
  notify: Notify;
  reload: () => Promise<void>;
}

// Devices a code can be entered for: not this user's already, and reached without a failure. A
// known user's device is one: pairing with it gives this device that user's identity.
export const pairable = (peers: PeerInfo[]) =>
  peers.filter((p) => (p.trust === "unknown" || p.trust === "knownUser") && !p.lastError);

export function PairingPanel({ status, peers, storage, mode, setMode, notify, reload }: Props) {
  return (
    <section className="section">
      <h3>Pair a device</h3>
      {mode === "show" ? (
        <NameFirst
          why="The device you pair takes on your identity, and your devices and teammates see you by this name. Choose it before you show a code."
          notify={notify}
          onCancel={() => setMode(null)}
        >
          <ShowCode status={status} notify={notify} reload={reload} onLeave={() => setMode(null)} />
        </NameFirst>
      ) : mode === "enter" ? (
        <EnterCode
          peers={pairable(peers)}
          storage={storage}
          notify={notify}
          onCancel={() => setMode(null)}
          onPaired={() => {
            setMode(null);
            void reload();
          }}
        />
      ) : (
        <>
          <p className="hint">
            Pairing gives another computer your identity, so it shares your workspace and syncs with this one. Show a
            code on the device that has your data, and enter it on the new one.
          </p>
          <div className="row-actions">
            <button className="button primary" onClick={() => setMode("show")}>
              Show a pairing code
            </button>
            <button className="button" onClick={() => setMode("enter")}>
              Enter a code from another device
            </button>
          </div>
        </>
      )}
    </section>
  );
}

interface ShowProps {
  status: NetStatus;
  notify: Notify;
  reload: () => Promise<void>;
  onLeave: () => void;
}

function ShowCode({ status, notify, reload, onLeave }: ShowProps) {
  // The code this panel obtained (or found shown when it opened), and when it asked for it.
  const [obtained, setObtained] = useState<string | null>(status.pairing?.code ?? null);
  const [requestedAt, setRequestedAt] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  const started = useRef(false);
  const toasted = useRef<number | null>(null);
  // The code last shown, to tell a code used up by wrong tries from one that expired.
  const shown = useRef<{ code: string; expiresAt: number } | null>(null);

  const request = async () => {
    setObtained(null);
    setRequestedAt(Date.now());
    try {
      const code = await net_api.show_pairing_code();
      // The status read after the code exists is the one that shows it.
      await reload();
      setObtained(code.code);
      setNow(Date.now());
    } catch (e) {
      notify(error_text(e), true);
      onLeave();
    }
  };

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    // Only on opening: a code already shown is taken over.
    if (!status.pairing) void request();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const paired = status.lastPaired && status.lastPaired.at >= requestedAt ? status.lastPaired : null;
  useEffect(() => {
    if (!paired || toasted.current === paired.at) return;
    toasted.current = paired.at;
    notify(`${paired_with(paired.displayName)}. It syncs with this device from now on.`);
  }, [paired, notify]);

  if (paired) {
    return (
      <div className="storage-box ok">
        <p className="success-text">
          {`${paired_with(paired.displayName)}. It now uses your identity and syncs with this device.`}
        </p>
        <div className="row-actions">
          <button className="button" onClick={onLeave}>
            Done
          </button>
        </div>
      </div>
    );
  }

  const code =
    obtained !== null && status.pairing?.code === obtained && status.pairing.expiresAt > now ? status.pairing : null;
  if (code) shown.current = { code: code.code, expiresAt: code.expiresAt };
  const triedOut = !code && !status.pairing && shown.current?.code === obtained && shown.current.expiresAt > now;
  const cancel = () => {
    net_api.cancel_pairing().catch(() => {});
    onLeave();
  };
  return (
    <div className="pairing-show">
      {code ? (
        <>
          <div className="pair-code-row">
            <span className="pair-code mono">{code.code}</span>
            <button
              className="icon-button"
              title="Copy code"
              aria-label="Copy code"
              onClick={() => void navigator.clipboard?.writeText(code.code).catch(() => {})}
            >
              <Copy size={16} />
            </button>
          </div>
          <p className="hint">{expiry_line(code.expiresAt - now, code.triesLeft)}</p>
          <p>
            On the new device, open Network & peers, choose <strong>Enter a code from another device</strong>, pick this
            device, and type the code. Only show it to yourself: whoever enters it gets your identity and your
            workspace.
          </p>
        </>
      ) : obtained === null ? (
        <p className="hint">Creating a code…</p>
      ) : (
        <>
          <p className={triedOut ? "hint danger-text" : "hint"}>
            {triedOut
              ? "Five wrong codes were tried on this code, so it no longer works. If that wasn't you, someone else tried to pair with this device."
              : "This code expired or was used up."}
          </p>
          <button className="button" onClick={() => void request()}>
            New code
          </button>
        </>
      )}
      <div className="row-actions">
        <button className="button" onClick={cancel}>
          {code ? "Cancel" : "Close"}
        </button>
      </div>
    </div>
  );
}

interface EnterProps {
  peers: PeerInfo[];
  storage: Storage | null;
  notify: Notify;
  onCancel: () => void;
  onPaired: () => void;
}

// The team workspaces this device holds, which keep it from being paired (the back end's rule).
function useTeamNames(): string[] {
  const teams = useStore((s) => s.teams);
  return teams.filter((t) => !t.isPersonal).map((t) => t.name);
}

// Why a code can't be entered now, and the way back.
function Refusal({ text, danger, onCancel }: { text: string; danger?: boolean; onCancel: () => void }) {
  return (
    <>
      <p className={danger ? "hint danger-text" : "hint"}>{text}</p>
      <div className="row-actions">
        <button className="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </>
  );
}

function EnterCode({ peers, storage, notify, onCancel, onPaired }: EnterProps) {
  // The device chosen, by node id; the only device listed is chosen for the user.
  const [nodeId, setNodeId] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [keepData, setKeepData] = useState(true);
  const [password, setPassword] = useState("");
  const [running, run] = useBusy(notify);
  const teams = useTeamNames();
  const chosen = nodeId ?? (peers.length === 1 ? peers[0].nodeId : null);
  const device = peers.find((p) => p.nodeId === chosen) ?? null;
  const asksPassword = storage === "password";

  if (teams.length > 0) {
    const one = teams.length === 1;
    return (
      <Refusal
        danger
        text={`This device belongs to ${one ? "the team" : "the teams"} ${teams.join(", ")}, so it can't be paired: its teammates know it by its own identity, which pairing would replace. To pair it, leave ${one ? "the team and forget it" : "the teams and forget them"} on this device first.`}
        onCancel={onCancel}
      />
    );
  }
  if (peers.length === 0) {
    return (
      <Refusal
        text="The device showing the code isn't listed under Peers yet. If it's on this network, turn on peer networking there and wait a moment; otherwise add it by address below."
        onCancel={onCancel}
      />
    );
  }

  const ready = !running && device !== null && code.trim() !== "" && (!asksPassword || password !== "");
  const pair = async () => {
    if (!ready || !device) return;
    await run(async () => {
      const result = await net_api.pair_device(device.nodeId, code.trim(), keepData, asksPassword ? password : null);
      setPassword("");
      const t = pair_toast(result, keepData);
      notify(t.text, t.error);
      onPaired();
    });
  };

  return (
    <div className="pairing-enter">
      <label className="field-label">
        Device showing the code
        <select className="field" value={chosen ?? ""} onChange={(e) => setNodeId(e.target.value)}>
          {chosen === null && (
            <option value="" disabled>
              Choose the device showing the code
            </option>
          )}
          {chosen !== null && !device && (
            <option value={chosen} disabled>
              That device is no longer listed
            </option>
          )}
          {peers.map((p) => (
            <option key={p.nodeId} value={p.nodeId}>
              {peer_name(p) + (p.deviceId ? ` (${p.deviceId})` : "") + (p.nearby ? " · on this network" : "")}
            </option>
          ))}
        </select>
      </label>
      <label className="field-label">
        Pairing code
        <input
          className="field mono pair-code-input"
          placeholder="XXXX-XXXX-XXXX"
          spellCheck={false}
          autoComplete="off"
          autoFocus
          value={code}
          onChange={(e) => setCode(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void pair();
          }}
        />
      </label>
      <label className="check">
        <input type="checkbox" checked={keepData} onChange={(e) => setKeepData(e.target.checked)} />
        Bring this device's connections along
      </label>
      <p className="note">Its connections, credentials, tags and known hosts are added to your workspace.</p>
      {!keepData && (
        <div className="warning-box">This device's connections, credentials, tags and known hosts will be deleted.</div>
      )}
      {asksPassword && (
        <>
          <label className="field-label">
            This device's master password
            <input
              className="field"
              type="password"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void pair();
              }}
            />
          </label>
          <p className="note">It keeps protecting the identity on this device.</p>
        </>
      )}
      <p className="note">
        This device takes on the other device's identity: its own identity is replaced, and other devices that added it
        by address need its new address afterwards.
      </p>
      <div className="row-actions">
        <button className="button" disabled={running} onClick={onCancel}>
          Cancel
        </button>
        <button className="button primary" disabled={!ready} onClick={() => void pair()}>
          {running ? "Pairing…" : "Pair"}
        </button>
      </div>
    </div>
  );
}
