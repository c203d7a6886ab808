// @vitest-environment node
// The import fences of eslint.config.js, on small files placed in each folder.
import { describe, expect, it } from "vitest";
import { ESLint } from "eslint";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const eslint = new ESLint({ cwd: root });

async function refused(file: string, source: string): Promise<boolean> {
  expect(await eslint.isPathIgnored(path.join(root, file))).toBe(false);
  const [result] = await eslint.lintText(source + "\n", { filePath: path.join(root, file) });
  const other = result.messages.filter((m) => m.ruleId !== "no-restricted-imports");
  expect(other).toEqual([]);
  return result.messages.length > 0;
}

describe("import fences", () => {
  it.each([
    ["src/features/x/X.tsx", 'import { invoke } from "../../ipc";', true],
    ["src/features/x/X.tsx", 'import { invoke } from "../../ipc/client";', true],
    ["src/features/x/X.tsx", 'import { Modal } from "../../app/Modal";', true],
    ["src/features/x/X.tsx", 'import { useStore } from "../../state/store";', false],
    ["src/features/x/X.tsx", 'import { useStore } from "../../app/store";', true],
    ["src/state/y.ts", 'import { Modal } from "../ui/Modal";', true],
    ["src/state/y.ts", 'import { api } from "../api";', false],
    ["src/features/x/X.tsx", 'import { Modal } from "../../ui/Modal";', false],
    ["src/features/x/X.tsx", 'import { api } from "../../api";', false],
    ["src/features/x/X.test.tsx", 'import { createFakeTransport } from "../../ipc";', false],
    ["src/app/Y.tsx", 'import { listen } from "../ipc";', true],
    ["src/lib/y.ts", 'import { invoke } from "../ipc";', true],
    ["src/lib/y.ts", 'import { useStore } from "../state/store";', true],
    ["src/lib/y.ts", 'import { useState } from "react";', true],
    ["src/lib/query/y.ts", 'import { TagPicker } from "../../features/tags/TagPicker";', true],
    ["src/lib/y.ts", 'import type { Tag } from "../api";', false],
    ["src/ui/Y.tsx", 'import { useStore } from "../state/store";', true],
    ["src/api/y.ts", 'import { invoke } from "../ipc";', false],
    ["src/main.tsx", 'import { setTransport } from "./ipc";', false],
  ])("%s: %s", async (file, source, expected) => {
    expect(await refused(file, source)).toBe(expected);
  });
});
