// One search entry per loaded connection, with its tags resolved and sorted.
import type { Connection, Tag, Team } from "../../api";
import { compare_text, tag_label } from "../tags";

export interface SearchEntry {
  conn: Connection;
  tags: Tag[];
  teamName: string;
  name: string;
  host: string;
  user: string;
  tagText: string;
  notes: string;
}

export function build_entries(
  connections: readonly Connection[],
  tagsById: ReadonlyMap<string, Tag>,
  teams: readonly Team[],
): SearchEntry[] {
  const teamNames = new Map(teams.map((t) => [t.teamId, t.name]));
  return connections.map((conn) => {
    const tags = conn.tagIds
      .map((id) => tagsById.get(id))
      .filter((t): t is Tag => t !== undefined)
      .sort((a, b) => compare_text(tag_label(a), tag_label(b)));
    return {
      conn,
      tags,
      teamName: teamNames.get(conn.teamId) ?? "",
      name: conn.name,
      host: conn.host,
      user: conn.username ?? "",
      tagText: tags.map(tag_label).join(" "),
      notes: conn.notes ?? "",
    };
  });
}
