// Tag actions shared by the editor, the bulk panel and the dialog.
import { api, type Tag } from "../../api";
import { run_and_reload, useStore } from "../../state/store";
import { parse_tag_text, tag_label } from "../../lib/tags";

// Creates (or reuses, by name) the tag typed as text, in the given workspace or the Personal one.
export async function create_tag_from_text(text: string, teamId: string | null): Promise<Tag | undefined> {
  const parsed = parse_tag_text(text);
  if (!parsed) return undefined;
  const team = teamId ?? useStore.getState().teams.find((t) => t.isPersonal)?.teamId ?? null;
  return run_and_reload(() => api.create_tag({ teamId: team, key: parsed.key, value: parsed.value, color: null }));
}

// Tags every selected connection with the chosen tags, using each workspace's tag of the same label.
export async function add_tags_to_selection(chosen: readonly Tag[], connectionIds: readonly string[]): Promise<void> {
  const s = useStore.getState();
  const byTeam = new Map<string, string[]>();
  const conns = new Map(s.connections.map((c) => [c.id, c]));
  for (const id of connectionIds) {
    const c = conns.get(id);
    if (!c) continue;
    byTeam.set(c.teamId, [...(byTeam.get(c.teamId) ?? []), id]);
  }
  await run_and_reload(async () => {
    for (const [teamId, ids] of byTeam) {
      const add: string[] = [];
      for (const t of chosen) {
        const label = tag_label(t).toLowerCase();
        const local = s.tags.find((x) => x.teamId === teamId && tag_label(x).toLowerCase() === label);
        const tag = local ?? (await api.create_tag({ teamId, key: t.key, value: t.value, color: t.color }));
        add.push(tag.id);
      }
      await api.bulk_tag_connections(ids, add, []);
    }
  });
}
