// Known hosts: the trusted keys and authorities of every workspace, the filter, forgetting, and the CA form.
import { useEffect, useState } from "react";
import { ShieldPlus, Trash2 } from "lucide-react";
import { api, error_text, type KnownHost } from "../../api";
import { Modal } from "../../ui/Modal";
import { notify } from "../../state/store";
import { filter_known_hosts, known_host_label, split_ca_paste } from "../../lib/knownHosts";

// Said wherever an authority is added or listed: this version never receives host certificates.
const CA_NOT_YET =
  "This version meets hosts with their plain key; a trusted authority takes effect once host certificates are supported.";

export function KnownHostsDialog({ onClose }: { onClose: () => void }) {
  const [rows, setRows] = useState<KnownHost[]>([]);
  const [filter, setFilter] = useState("");
  const [form, setForm] = useState(false);
  // The form gives the focus back to its button when it closes.
  const [formClosed, setFormClosed] = useState(false);

  const load = () => api.list_known_hosts().then(setRows, (e) => notify(error_text(e), true));
  useEffect(() => {
    void load();
  }, []);

  const remove = async (k: KnownHost) => {
    try {
      await api.delete_known_host(k.id);
      notify(k.isCertAuthority ? "Removed the certificate authority" : `Forgot the key for ${k.host}`);
      await load();
    } catch (e) {
      notify(error_text(e), true);
    }
  };

  const shown = filter_known_hosts(rows, filter);
  return (
    <Modal
      title="Known hosts"
      className="wide known-hosts"
      onClose={() => (form ? setForm(false) : onClose())}
      footer={
        <p className="hint">
          Keys are trusted per workspace. Forgetting one means the next connection asks you to verify it again.{" "}
          {CA_NOT_YET}
        </p>
      }
    >
      <div className="known-hosts-head">
        <span className="count">{rows.length} trusted</span>
        {!form && (
          <button
            className="button"
            title="Add a host certificate authority (@cert-authority)"
            autoFocus={formClosed}
            onClick={() => setForm(true)}
          >
            <ShieldPlus size={14} /> Certificate authority
          </button>
        )}
      </div>
      {form && (
        <CaForm
          onCancel={() => {
            setForm(false);
            setFormClosed(true);
          }}
          onAdded={(k) => {
            setForm(false);
            setFormClosed(true);
            notify(`Saved the authority for ${k.host}; it takes effect once host certificates are supported`);
            void load();
          }}
        />
      )}
      <input
        className="field"
        placeholder="Filter by host or fingerprint"
        aria-label="Filter by host or fingerprint"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {rows.length === 0 ? (
        <p className="panel-empty">
          No trusted host keys yet. You'll be asked to verify each server's key the first time you connect.
        </p>
      ) : (
        <ul className="known-host-list">
          {shown.map((k) => (
            <li key={k.id} className="known-host-row">
              <div className="known-host-main">
                <div>
                  {k.isCertAuthority && (
                    <span className="kind-badge" title={`Certificate authority for these hosts. ${CA_NOT_YET}`}>
                      CA
                    </span>
                  )}
                  <span className="mono">{known_host_label(k)}</span>
                </div>
                <div className="mono hint">{`${k.keyType} ${k.fingerprint}`}</div>
              </div>
              <span className="hint">{new Date(k.createdAt).toLocaleDateString()}</span>
              <button
                className="icon-button"
                title={k.isCertAuthority ? "Stop trusting this authority" : "Forget this key"}
                aria-label={k.isCertAuthority ? "Stop trusting this authority" : "Forget this key"}
                onClick={() => void remove(k)}
              >
                <Trash2 size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}

function CaForm({ onCancel, onAdded }: { onCancel: () => void; onAdded: (k: KnownHost) => void }) {
  const [patterns, setPatterns] = useState("");
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      onAdded(await api.add_cert_authority(patterns, key));
    } catch (e) {
      setError(error_text(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div
      className="ca-form"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          onCancel();
        }
      }}
    >
      <p className="hint">{CA_NOT_YET} Until then, each host it signed asks for its key like any other.</p>
      <label className="field-label">
        Hosts
        <input
          className="field mono"
          autoFocus
          placeholder="*.example.com, !bastion.example.com"
          value={patterns}
          onChange={(e) => setPatterns(e.target.value)}
        />
      </label>
      <label className="field-label">
        CA public key
        <textarea
          className="field mono"
          rows={3}
          placeholder="ssh-ed25519 AAAA… (or paste an @cert-authority line from known_hosts)"
          value={key}
          onChange={(e) => setKey(e.target.value)}
          onPaste={(e) => {
            const split = split_ca_paste(e.clipboardData.getData("text"));
            if (split.patterns === null) return;
            e.preventDefault();
            if (patterns.trim() === "") setPatterns(split.patterns);
            setKey(split.key);
          }}
        />
      </label>
      {error && <p className="danger-box">{error}</p>}
      <div className="row-actions">
        <button className="button" onClick={onCancel}>
          Cancel
        </button>
        <button className="button primary" disabled={busy || key.trim() === ""} onClick={() => void submit()}>
          Trust authority
        </button>
      </div>
    </div>
  );
}
