// Import from OpenSSH, MobaXterm or an export file, with a review of every candidate; export as
// JSON or OpenSSH configuration through the save dialog.
import { useEffect, useMemo, useState } from "react";
import { AlertTriangle, ArrowLeft, CheckCircle2, KeyRound } from "lucide-react";
import {
  api,
  error_text,
  type ExportFormat,
  type ImportPreview,
  type ImportResult,
  type ImportSource,
} from "../../api";
import { pick_file, pick_save_path } from "../../api/files";
import { Modal } from "../../ui/Modal";
import { notify, reload_after_change, useStore } from "../../state/store";
import { parse_tag_text } from "../../lib/tags";
import { TagChip } from "../tags/TagChip";
import {
  candidate_address,
  default_scope,
  EXPORT_FILE_NAMES,
  initial_selection,
  keep_selection,
  plural,
  shows_key_switch,
  SOURCES,
  split_extra_tags,
  type SourceInfo,
} from "./logic";

interface Props {
  tab: "import" | "export";
  selectedIds: string[];
  total: number;
  onClose: () => void;
}

export function ImportExportDialog({ tab: initialTab, selectedIds, total, onClose }: Props) {
  const [tab, setTab] = useState(initialTab);
  return (
    <Modal title="Import / Export" onClose={onClose} className="wide import-export">
      <div className="tab-row" role="tablist">
        {(["import", "export"] as const).map((t) => (
          <button
            key={t}
            role="tab"
            aria-selected={tab === t}
            className={"button tiny" + (tab === t ? " current" : "")}
            onClick={() => setTab(t)}
          >
            {t === "import" ? "Import" : "Export"}
          </button>
        ))}
      </div>
      {tab === "import" ? (
        <ImportTab onClose={onClose} />
      ) : (
        <ExportTab selectedIds={selectedIds} total={total} onClose={onClose} />
      )}
    </Modal>
  );
}

export function WarningList({ warnings }: { warnings: readonly string[] }) {
  if (warnings.length === 0) return null;
  return (
    <ul className="warning-list" aria-label="Warnings">
      {warnings.map((w, i) => (
        <li key={i}>
          <AlertTriangle size={12} /> {w}
        </li>
      ))}
    </ul>
  );
}

function ImportTab({ onClose }: { onClose: () => void }) {
  const [defaultPath, setDefaultPath] = useState<string | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [request, setRequest] = useState<{
    source: ImportSource;
    file: { path?: string; name?: string; content?: string };
  } | null>(null);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [extra, setExtra] = useState("");
  const [keys, setKeys] = useState(true);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api.default_ssh_config_path().then(setDefaultPath, () => setDefaultPath(null));
  }, []);

  const load = async (source: ImportSource, file: { path?: string; name?: string; content?: string }) => {
    setBusy(true);
    try {
      const p = await api.preview_import(source, file);
      setPreview(p);
      setRequest({ source, file });
      setSelected(initial_selection(p.candidates));
    } catch (e) {
      notify(error_text(e), true);
    } finally {
      setBusy(false);
    }
  };
  const choose = async (info: SourceInfo) => {
    const picked = await pick_file(info.extensions, info.title);
    if (!picked) return;
    await load(
      info.source,
      picked.path !== undefined
        ? { path: picked.path, name: picked.name }
        : { content: picked.text, name: picked.name },
    );
  };

  if (result) {
    return (
      <div className="import-result">
        <CheckCircle2 size={28} className="success-mark" />
        <p>{`Imported ${plural(result.created, "connection")}`}</p>
        {result.credentialsCreated > 0 && (
          <p>{`${plural(result.credentialsCreated, "private key")} added to the vault`}</p>
        )}
        <WarningList warnings={result.warnings} />
        <div className="card-actions">
          <button className="button primary" onClick={onClose}>
            Done
          </button>
        </div>
      </div>
    );
  }

  if (!preview) {
    return (
      <div>
        <p className="hint">Bring your existing connections over. You'll review everything before it's imported.</p>
        {SOURCES.map((info) => (
          <div key={info.source} className="source-card" aria-label={info.title} role="group">
            <div className="grow">
              <strong>{info.title}</strong>
              <p className="hint">{info.description}</p>
              {info.source === "ssh_config" && defaultPath && <code className="mono">{defaultPath}</code>}
            </div>
            <div className="source-actions">
              {info.source === "ssh_config" && defaultPath && (
                <button
                  className="button primary"
                  disabled={busy}
                  onClick={() => void load("ssh_config", { path: defaultPath })}
                >
                  Use this file
                </button>
              )}
              <button className="button" disabled={busy} onClick={() => void choose(info)}>
                Choose file…
              </button>
            </div>
          </div>
        ))}
      </div>
    );
  }

  const candidates = preview.candidates;
  const duplicates = candidates.filter((c) => c.duplicateOf !== null).length;
  const allSelected = candidates.length > 0 && selected.size === candidates.length;
  const tags = split_extra_tags(extra);
  const keySwitch = shows_key_switch(candidates, selected);
  const toggle = (i: number) => {
    const next = new Set(selected);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    setSelected(next);
  };
  const run = async () => {
    setBusy(true);
    try {
      const chosen = candidates.filter((_, i) => selected.has(i));
      const r = await api.apply_import({
        candidates: chosen,
        extraTags: tags.valid,
        importIdentityFiles: keySwitch && keys,
      });
      setResult(r);
      notify(`Imported ${plural(r.created, "connection")}`);
      // Written: a failed reload now is its own error, never a failed import.
      await reload_after_change();
      useStore.getState().setScope({ kind: "all" });
    } catch (e) {
      notify(error_text(e), true);
      // Nothing was written: refresh the "exists" marks and keep the selection.
      if (request) {
        try {
          const again = await api.preview_import(request.source, request.file);
          setPreview(again);
          setSelected(keep_selection(selected, again.candidates));
        } catch {
          // The first error is the one shown.
        }
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <div>
      <div className="review-head">
        <button className="icon-button" title="Back" aria-label="Back" onClick={() => setPreview(null)}>
          <ArrowLeft size={16} />
        </button>
        <span>{`${plural(candidates.length, "connection")} found`}</span>
        {duplicates > 0 && <span className="hint">{`${duplicates} already exist`}</span>}
        {preview.path && <code className="mono hint">{preview.path}</code>}
      </div>
      <label className="check">
        <input
          type="checkbox"
          checked={allSelected}
          onChange={() => setSelected(allSelected ? new Set() : new Set(candidates.map((_, i) => i)))}
        />
        Select all
      </label>
      <ul className="candidate-list" aria-label="Candidates">
        {candidates.map((c, i) => (
          <li key={i} className="candidate-row">
            <label className="check">
              <input type="checkbox" checked={selected.has(i)} onChange={() => toggle(i)} aria-label={c.name} />
              <span className="grow">
                <span className="row-name">{c.name}</span>
                {c.duplicateOf !== null && <span className="badge">exists</span>}
                {c.identityFile && (
                  <span title={c.identityFile} aria-label={c.identityFile}>
                    <KeyRound size={12} />
                  </span>
                )}
                <span className="hint candidate-address">{candidate_address(c)}</span>
              </span>
              <span className="chips">
                {c.tags.slice(0, 3).flatMap((t, k) => {
                  const tag = parse_tag_text(t);
                  return tag ? [<TagChip key={k} tag={{ ...tag, color: null }} />] : [];
                })}
              </span>
            </label>
          </li>
        ))}
      </ul>
      <WarningList warnings={preview.warnings} />
      <label className="field-label">
        Add tags to all
        <input
          className={"field" + (tags.invalid.length > 0 ? " invalid" : "")}
          value={extra}
          aria-invalid={tags.invalid.length > 0}
          placeholder="e.g. source:mobaxterm  site:home"
          onChange={(e) => setExtra(e.target.value)}
        />
      </label>
      {keySwitch && (
        <label className="check">
          <input type="checkbox" checked={keys} onChange={(e) => setKeys(e.target.checked)} />
          Import referenced private keys into the encrypted vault
        </label>
      )}
      <div className="card-actions">
        <button className="button" onClick={onClose}>
          Cancel
        </button>
        <button className="button primary" disabled={busy || selected.size === 0} onClick={() => void run()}>
          {`Import ${selected.size}`}
        </button>
      </div>
    </div>
  );
}

function ExportTab({ selectedIds, total, onClose }: { selectedIds: string[]; total: number; onClose: () => void }) {
  const [format, setFormat] = useState<ExportFormat>("json");
  const [scope, setScope] = useState(() => default_scope(selectedIds.length));
  const useSelected = selectedIds.length > 1 && scope === "selected";
  const count = useSelected ? selectedIds.length : total;
  const formats = useMemo(
    () => [
      {
        format: "json" as const,
        title: "Spindlecrest JSON",
        text: "Full fidelity: tags, notes and jump hosts. Re-importable.",
      },
      {
        format: "ssh_config" as const,
        title: "OpenSSH config",
        text: "Host blocks usable by plain ssh. Tags kept as comments.",
      },
    ],
    [],
  );
  const run = async () => {
    const path = await pick_save_path(EXPORT_FILE_NAMES[format], format);
    if (path === null) return;
    try {
      const n = await api.write_export(format, path, useSelected ? selectedIds : null);
      notify(`Exported ${plural(n, "connection")}`);
      onClose();
    } catch (e) {
      notify(error_text(e), true);
    }
  };
  return (
    <div>
      <div role="radiogroup" aria-label="Format">
        {formats.map((f) => (
          <label key={f.format} className={"source-card" + (format === f.format ? " current" : "")}>
            <input
              type="radio"
              name="export-format"
              checked={format === f.format}
              onChange={() => setFormat(f.format)}
            />
            <span className="grow">
              <strong>{f.title}</strong>
              <span className="hint block">{f.text}</span>
            </span>
          </label>
        ))}
      </div>
      {selectedIds.length > 1 && (
        <div role="radiogroup" aria-label="Scope">
          <label className="check">
            <input type="radio" name="export-scope" checked={scope === "all"} onChange={() => setScope("all")} />
            {`All connections (${total})`}
          </label>
          <label className="check">
            <input
              type="radio"
              name="export-scope"
              checked={scope === "selected"}
              onChange={() => setScope("selected")}
            />
            {`Selected (${selectedIds.length})`}
          </label>
        </div>
      )}
      <p className="note">Passwords and private keys are never included in exports.</p>
      <div className="card-actions">
        <button className="button" onClick={onClose}>
          Cancel
        </button>
        <button className="button primary" disabled={count === 0} onClick={() => void run()}>
          {`Export ${plural(count, "connection")}`}
        </button>
      </div>
    </div>
  );
}
