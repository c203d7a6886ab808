// Records as the back end sends them, every field set; a test overrides the ones it is about.
import type { Connection } from "../api/records";

export function connection(over: Partial<Connection> = {}): Connection {
  return {
    id: "c1",
    teamId: "p",
    name: "db",
    host: "db1",
    port: 22,
    username: null,
    credentialId: null,
    jumpHostId: null,
    notes: "",
    portForwards: [],
    tagIds: [],
    isFavorite: false,
    lastConnectedAt: null,
    connectCount: 0,
    osId: null,
    osName: null,
    osOverride: null,
    createdAt: 0,
    updatedAt: 0,
    ...over,
  };
}
