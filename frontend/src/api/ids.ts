// Record ids: plain strings on the wire, but an id of one kind is not taken where another kind is asked.
declare const kind: unique symbol;
export type Id<K extends string> = string & { readonly [kind]?: K };

export type TeamId = Id<"team">;
export type UserId = Id<"user">;
export type DeviceId = Id<"device">;
export type NodeId = Id<"node">;
export type ConnectionId = Id<"connection">;
export type CredentialId = Id<"credential">;
export type TagId = Id<"tag">;
export type SmartViewId = Id<"smartView">;
export type KnownHostId = Id<"knownHost">;
export type InviteId = Id<"invite">;
export type OpId = Id<"op">;
export type SessionId = Id<"session">;
export type ForwardId = Id<"forward">;
export type TransferId = Id<"transfer">;
