// The SFTP browser of a session: listing, changes, uploads, downloads and the transfer list.
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import {
  ArrowDown,
  ArrowUp,
  Check,
  Download,
  Eye,
  EyeOff,
  File,
  Folder,
  FolderPlus,
  Home,
  Link,
  Pencil,
  RefreshCw,
  Trash2,
  Upload,
  X,
} from "lucide-react";
import { api, error_text, has_shell, listen_event, type DragDrop, type SftpEntry } from "../../api";
import { pick_download_path, pick_upload_files } from "../../api/files";
import { ConfirmDialog, PromptDialog } from "../../ui/Modal";
import {
  download_name,
  entry_tooltip,
  existing_count,
  join_remote,
  last_segment,
  parent_remote,
  size_text,
  time_text,
  sort_entries,
  transfer_status,
} from "../../lib/remoteFiles";
import type { FilesModel } from "./filesModel";

interface Props {
  sessionId: string;
  visible: boolean;
  model: FilesModel;
  notify: (text: string, error?: boolean) => void;
}

// The listed entries as shown: dotfiles only when asked for, in the list's order.
const shown_entries = (listing: { entries: SftpEntry[] } | null, dotfiles: boolean) =>
  sort_entries((listing?.entries ?? []).filter((e) => dotfiles || !e.name.startsWith(".")));

interface LocalFile {
  path: string;
  name: string;
}

export function FilesTab({ sessionId, visible, model, notify }: Props) {
  const { listing, pathText, loading, error, dotfiles, selected, transfers } = useStore(model.store);
  const { set, load: loadIn, reload, transfer, dispatch } = model;
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<SftpEntry | null>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [replace, setReplace] = useState<{ files: LocalFile[]; count: number; path: string } | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const listingRef = useRef(listing);
  listingRef.current = listing;
  const load = (path: string) => loadIn(sessionId, path);
  const skipRename = useRef(false);
  // The row to focus once the listing after a change is drawn: the renamed entry, or the one now
  // where a deleted entry was (the path field when none is left); only while the focus is still
  // in this tab or on nothing.
  const [focusAfter, setFocusAfter] = useState<{ path: string | null; listing: typeof listing } | null>(null);
  const focusRow = (path: string | null, index = 0) => {
    const now = model.store.getState();
    const shown = shown_entries(now.listing, now.dotfiles);
    setFocusAfter({ path: path ?? shown[Math.min(index, shown.length - 1)]?.path ?? null, listing: now.listing });
  };
  useEffect(() => {
    const want = focusAfter;
    const tab = root.current;
    if (!want || !tab || want.listing !== listing) return;
    setFocusAfter(null);
    const now = document.activeElement;
    if (now && now !== document.body && !now.contains(tab) && !tab.contains(now)) return;
    const row = [...tab.querySelectorAll<HTMLElement>(".file-row")].find((r) => r.dataset.path === want.path);
    (row ?? tab.querySelector<HTMLElement>(".path-field"))?.focus({ focusVisible: true });
  }, [focusAfter, listing]);

  useEffect(() => {
    if (visible) model.shown(sessionId);
  }, [model, sessionId, visible]);

  const upload = (files: LocalFile[]) => {
    const l = listingRef.current;
    if (!l || files.length === 0) return;
    const count = existing_count(files, l);
    if (count > 0) setReplace({ files, count, path: l.path });
    else for (const f of files) transfer("upload", join_remote(l.path, f.name), f.path, false);
  };
  const uploadRef = useRef(upload);
  uploadRef.current = upload;

  const download = async (entry: SftpEntry) => {
    const path = await pick_download_path(download_name(entry.name)).catch((e) => {
      notify(error_text(e), true);
      return null;
    });
    if (path) transfer("download", entry.path, path, true);
  };

  // A folder (or a link, which may lead to one) opens; a file downloads.
  const open = (entry: SftpEntry) => {
    if (entry.kind === "file") void download(entry);
    else if (entry.kind !== "other") void load(entry.path);
  };

  const rename = async (entry: SftpEntry, text: string) => {
    setRenaming(null);
    const name = text.trim();
    if (name === "" || name === entry.name) return;
    const to = join_remote(parent_remote(entry.path), name);
    try {
      await api.sftp_rename(sessionId, entry.path, to);
      await reload();
      focusRow(to);
    } catch (e) {
      notify(error_text(e), true);
    }
  };

  // Files dropped from the desktop: the shell reports device pixels.
  useEffect(() => {
    if (!visible) return;
    const inside = (p: DragDrop) => {
      const box = root.current?.getBoundingClientRect();
      if (!box) return false;
      const x = p.x / window.devicePixelRatio;
      const y = p.y / window.devicePixelRatio;
      return x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
    };
    return listen_event("plugin:drag-drop", (p) => {
      if (p.kind === "leave") return setDragOver(false);
      if (p.kind === "drop") {
        setDragOver(false);
        if (inside(p)) uploadRef.current(p.paths.map((path) => ({ path, name: last_segment(path) })));
        return;
      }
      setDragOver(inside(p));
    });
  }, [visible]);

  const current = listing?.path ?? "";
  const entries = shown_entries(listing, dotfiles);
  const finished = transfers.some((t) => t.state !== "running");

  return (
    <div className="files-tab" ref={root}>
      <div className="files-toolbar">
        <button
          className="icon-button"
          title="Parent folder"
          aria-label="Parent folder"
          disabled={!listing || current === "/"}
          onClick={() => void load(parent_remote(current))}
        >
          <ArrowUp size={14} />
        </button>
        <button
          className="icon-button"
          title="Home directory"
          aria-label="Home directory"
          onClick={() => void load("")}
        >
          <Home size={14} />
        </button>
        <button
          className="icon-button"
          title={dotfiles ? "Hide dotfiles" : "Show dotfiles"}
          aria-label={dotfiles ? "Hide dotfiles" : "Show dotfiles"}
          onClick={() => set({ dotfiles: !dotfiles })}
        >
          {dotfiles ? <EyeOff size={14} /> : <Eye size={14} />}
        </button>
        <button className="icon-button" title="Refresh" aria-label="Refresh" onClick={() => void reload()}>
          <RefreshCw size={14} className={loading ? "spin" : undefined} />
        </button>
        <button
          className="icon-button"
          title="New folder"
          aria-label="New folder"
          disabled={!listing}
          onClick={() => setNewFolder(true)}
        >
          <FolderPlus size={14} />
        </button>
        <button
          className="icon-button"
          title="Upload files"
          aria-label="Upload files"
          disabled={!listing}
          onClick={() => void pick_upload_files().then(upload, (e) => notify(error_text(e), true))}
        >
          <Upload size={14} />
        </button>
      </div>
      <input
        className="field mono path-field"
        aria-label="Remote path"
        value={pathText}
        onChange={(e) => set({ pathText: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter") void load(pathText);
          else if (e.key === "Escape" && pathText !== current) {
            // The typed path goes back first; a second Escape leaves the panel.
            e.preventDefault();
            set({ pathText: current });
          }
        }}
      />
      {error && <p className="danger-box">{error}</p>}
      <ul className="file-list" aria-label="Remote files">
        {listing && entries.length === 0 && <li className="panel-empty">This folder is empty.</li>}
        {entries.map((e) => (
          <li
            key={e.path}
            data-path={e.path}
            className={"file-row" + (selected === e.path ? " selected" : "")}
            tabIndex={0}
            title={entry_tooltip(e)}
            onClick={() => set({ selected: e.path })}
            onDoubleClick={() => open(e)}
            onKeyDown={(k) => {
              // The row's own buttons act on their keys themselves.
              if (renaming === e.path || k.target !== k.currentTarget) return;
              if (k.key === "Enter") open(e);
              else if (k.key === "F2") setRenaming(e.path);
              else if (k.key === "Delete") setDeleting(e);
              else return;
              k.preventDefault();
            }}
          >
            {e.kind === "symlink" ? <Link size={13} /> : e.kind === "dir" ? <Folder size={13} /> : <File size={13} />}
            {renaming === e.path ? (
              <input
                className="field rename-field"
                aria-label="New name"
                defaultValue={e.name}
                autoFocus
                onFocus={(f) => f.currentTarget.select()}
                onClick={(c) => c.stopPropagation()}
                onDoubleClick={(c) => c.stopPropagation()}
                onBlur={(b) => {
                  if (skipRename.current) {
                    skipRename.current = false;
                    setRenaming(null);
                  } else void rename(e, b.currentTarget.value);
                }}
                onKeyDown={(k) => {
                  k.stopPropagation();
                  if (k.key !== "Enter" && k.key !== "Escape") return;
                  k.preventDefault();
                  // Back to the row: leaving the field commits, unless it was Escape.
                  skipRename.current = k.key === "Escape";
                  k.currentTarget.closest<HTMLElement>(".file-row")?.focus();
                }}
              />
            ) : (
              <span className="file-name">{e.name}</span>
            )}
            <span className="file-meta">
              {e.kind === "dir" ? time_text(e.modified) : e.kind === "file" ? size_text(e.size) : ""}
            </span>
            <span className="file-actions">
              {e.kind === "file" && (
                <button className="icon-button" title="Download" aria-label="Download" onClick={() => void download(e)}>
                  <Download size={12} />
                </button>
              )}
              <button
                className="icon-button"
                title="Rename (F2)"
                aria-label="Rename (F2)"
                onClick={() => setRenaming(e.path)}
              >
                <Pencil size={12} />
              </button>
              <button
                className="icon-button"
                title="Delete (Del)"
                aria-label="Delete (Del)"
                onClick={() => setDeleting(e)}
              >
                <Trash2 size={12} />
              </button>
            </span>
          </li>
        ))}
      </ul>
      {transfers.length > 0 && (
        <section className="transfers" aria-label="Transfers">
          <header className="transfers-head">
            <span>Transfers</span>
            {finished && (
              <button className="link" onClick={() => dispatch({ kind: "clearFinished" })}>
                Clear finished
              </button>
            )}
          </header>
          <ul>
            {transfers.map((t) => (
              <li key={t.key} className={"transfer-row " + t.state}>
                <div className="transfer-line">
                  {t.direction === "upload" ? <ArrowUp size={12} /> : <ArrowDown size={12} />}
                  <span className="file-name">{t.name}</span>
                  <span className="transfer-status">{transfer_status(t)}</span>
                  {t.state === "running" && (
                    <button
                      className="icon-button"
                      title="Cancel"
                      aria-label="Cancel"
                      onClick={() => !t.id.startsWith("pending-") && void api.sftp_cancel(t.id).catch(() => {})}
                    >
                      <X size={12} />
                    </button>
                  )}
                  {t.state === "done" && <Check size={12} className="success-text" />}
                </div>
                {t.state === "running" &&
                  (t.total > 0 ? <progress max={t.total} value={Math.min(t.transferred, t.total)} /> : <progress />)}
                {t.state === "failed" && t.message && <div className="danger-text">{t.message}</div>}
              </li>
            ))}
          </ul>
        </section>
      )}
      <p className="hint files-hint">
        {has_shell() ? "Drop files here to upload. " : ""}Double-click a file, or press Enter on it, to download it. F6
        moves between the terminal and this panel; Esc goes back to the terminal.
      </p>
      {dragOver && <div className="drop-overlay">Upload to {current}</div>}
      {deleting && (
        <ConfirmDialog
          title={`Delete ${deleting.name}?`}
          confirmLabel="Delete"
          danger
          body={
            <p>
              {deleting.kind === "dir"
                ? "This deletes the folder and everything in it on the server. It can't be undone."
                : "This deletes the file on the server. It can't be undone."}
            </p>
          }
          onCancel={() => setDeleting(null)}
          onConfirm={async () => {
            const entry = deleting;
            const index = entries.findIndex((x) => x.path === entry.path);
            setDeleting(null);
            try {
              await api.sftp_remove(sessionId, entry.path);
              notify(`Deleted ${entry.name}`);
              await reload();
              focusRow(null, index);
            } catch (e) {
              notify(error_text(e), true);
            }
          }}
        />
      )}
      {newFolder && (
        <PromptDialog
          title="New folder"
          initial=""
          confirmLabel="Create"
          body={<label className="field-label">Create in {current}</label>}
          onCancel={() => setNewFolder(false)}
          onConfirm={async (name) => {
            setNewFolder(false);
            try {
              await api.sftp_mkdir(sessionId, join_remote(current, name));
              await reload();
            } catch (e) {
              notify(error_text(e), true);
            }
          }}
        />
      )}
      {replace && (
        <ConfirmDialog
          title="Replace existing files?"
          confirmLabel="Replace"
          danger
          body={<p>{`${replace.count} of the files already exist in ${replace.path}. Uploading replaces them.`}</p>}
          onCancel={() => setReplace(null)}
          onConfirm={() => {
            const r = replace;
            setReplace(null);
            for (const f of r.files) transfer("upload", join_remote(r.path, f.name), f.path, true);
          }}
        />
      )}
    </div>
  );
}
