// File pickers, save paths and downloads, through the shell's dialogs or the browser.
import { call } from "./commands";
import { has_shell } from "./index";

export interface PickedFile {
  path?: string;
  name: string;
  text?: string;
}

function last_segment(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

export async function pick_file(extensions: string[], title: string): Promise<PickedFile | null> {
  if (has_shell()) {
    const filters = extensions.length > 0 ? [{ name: title, extensions }] : undefined;
    const path = await call("plugin:dialog|open", {
      title,
      directory: false,
      multiple: false,
      filters,
    });
    if (typeof path !== "string") return null;
    return { path, name: last_segment(path) };
  }
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.style.display = "none";
    if (extensions.length > 0) input.accept = extensions.map((e) => "." + e).join(",");
    input.onchange = async () => {
      const file = input.files?.[0];
      input.remove();
      if (!file) return resolve(null);
      resolve({ name: file.name, text: await file.text() });
    };
    input.addEventListener("cancel", () => {
      input.remove();
      resolve(null);
    });
    document.body.appendChild(input);
    input.click();
  });
}

export async function pick_save_path(defaultPath: string, extension: string): Promise<string | null> {
  const path = await call("plugin:dialog|save", {
    defaultPath,
    filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
  });
  return typeof path === "string" ? path : null;
}

export function download_text(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export async function pick_upload_files(): Promise<{ path: string; name: string }[]> {
  const picked = await call("plugin:dialog|open", {
    title: "Upload files",
    directory: false,
    multiple: true,
  });
  const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
  return paths.map((path) => ({ path, name: last_segment(path) }));
}

export async function pick_download_path(defaultName: string): Promise<string | null> {
  const path = await call("plugin:dialog|save", { title: "Download", defaultPath: defaultName });
  return typeof path === "string" ? path : null;
}
