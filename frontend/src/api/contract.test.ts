// @vitest-environment node
// The command map against the back end's sources: every command it names is registered there, and
// reads exactly the argument keys the map gives it, optional where the map says so.
import { describe, expect, it } from "vitest";
import { parse } from "@babel/parser";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const commandsDir = path.resolve(here, "../../../src/commands");

type Keys = Map<string, boolean>; // key -> optional

// Each registered command with the keys its body reads.
function back_end_commands(): Map<string, Keys> {
  const out = new Map<string, Keys>();
  for (const file of readdirSync(commandsDir).filter((f) => f.endsWith(".cpp"))) {
    const parts = readFileSync(path.join(commandsDir, file), "utf8").split(/\bd\.add_\w+\("([a-z_]+)"/);
    for (let i = 1; i < parts.length; i += 2) {
      const keys: Keys = new Map();
      for (const m of parts[i + 1].matchAll(/args\.(?:(required|optional)<.*?>|channel)\("(\w+)"\)/g)) {
        keys.set(m[2], m[1] === "optional");
      }
      out.set(parts[i], keys);
    }
  }
  return out;
}

interface Node {
  type: string;
  [field: string]: unknown;
}

// Each command of the `Commands` interface with the keys of its arguments' type.
function front_end_commands(): Map<string, Keys> {
  const source = readFileSync(path.join(here, "commands.ts"), "utf8");
  const file = parse(source, { sourceType: "module", plugins: ["typescript"] });
  const out = new Map<string, Keys>();
  for (const statement of file.program.body as unknown as Node[]) {
    const decl = (statement.type === "ExportNamedDeclaration" ? statement.declaration : statement) as Node | null;
    if (decl?.type !== "TSInterfaceDeclaration" || (decl.id as { name: string }).name !== "Commands") continue;
    for (const member of (decl.body as { body: Node[] }).body) {
      const key = member.key as { name?: string; value?: string };
      const command = (member.typeAnnotation as { typeAnnotation: Node }).typeAnnotation;
      const args = (command.typeParameters as { params: Node[] }).params[0];
      const keys: Keys = new Map();
      if (args.type === "TSTypeLiteral") {
        for (const m of args.members as Node[]) keys.set((m.key as { name: string }).name, m.optional === true);
      }
      out.set(key.name ?? key.value!, keys);
    }
  }
  return out;
}

describe("command map against the back end", () => {
  const back = back_end_commands();
  const front = front_end_commands();
  const named = [...front.keys()].filter((name) => !name.startsWith("plugin:"));

  it("reads both sides", () => {
    expect(back.size).toBeGreaterThan(80);
    expect(named.length).toBeGreaterThan(80);
  });

  it.each(named)("%s", (name) => {
    expect(back.has(name), `${name} is not registered`).toBe(true);
    const keys = (m: Keys) => Object.fromEntries([...m].sort(([a], [b]) => a.localeCompare(b)));
    expect(keys(front.get(name)!)).toEqual(keys(back.get(name)!));
  });
});
