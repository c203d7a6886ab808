// Sidebar scopes: the query each one adds and the list title it gives.
import type { SmartView, SmartViewId, Team, TeamId } from "../../api";

export type Scope =
  | { kind: "all" }
  | { kind: "favorites" }
  | { kind: "recent" }
  | { kind: "smart"; id: SmartViewId }
  | { kind: "tag"; key: string; value: string }
  | { kind: "tagKey"; key: string }
  | { kind: "workspace"; teamId: TeamId };

export function scope_query(scope: Scope, views: readonly SmartView[]): string {
  switch (scope.kind) {
    case "all":
    case "workspace":
      return "";
    case "favorites":
      return "is:fav";
    case "recent":
      return "is:recent";
    case "smart":
      return views.find((v) => v.id === scope.id)?.query ?? "";
    case "tag":
      return scope.key ? `${scope.key}:${scope.value}` : `tag:${scope.value}`;
    case "tagKey":
      return `${scope.key}:*`;
  }
}

export function scope_title(scope: Scope, views: readonly SmartView[], teams: readonly Team[]): string {
  switch (scope.kind) {
    case "all":
      return "All connections";
    case "favorites":
      return "Favorites";
    case "recent":
      return "Recent";
    case "smart":
      return views.find((v) => v.id === scope.id)?.name ?? "Smart view";
    case "tag":
      return scope.key ? `${scope.key}:${scope.value}` : `#${scope.value}`;
    case "tagKey":
      return `All ${scope.key}`;
    case "workspace":
      return teams.find((t) => t.teamId === scope.teamId)?.name ?? "Workspace";
  }
}

// True when a sidebar entry's scope is the current one (tag values compared ignoring case).
export function same_scope(a: Scope, b: Scope): boolean {
  if (a.kind !== b.kind) return false;
  switch (a.kind) {
    case "smart":
      return a.id === (b as typeof a).id;
    case "workspace":
      return a.teamId === (b as typeof a).teamId;
    case "tag":
      return (
        a.key.toLowerCase() === (b as typeof a).key.toLowerCase() &&
        a.value.toLowerCase() === (b as typeof a).value.toLowerCase()
      );
    case "tagKey":
      return a.key.toLowerCase() === (b as typeof a).key.toLowerCase();
    default:
      return true;
  }
}
