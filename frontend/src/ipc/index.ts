export { Channel, hasGpu, hasShell, invoke, listen, setTransport, shellKind } from "./client";
export { createFakeTransport } from "./fake";
export type { FakeTransport, FakeHandler, FakeCall } from "./fake";
export type { Args, DeliveryItem, ShellKind, Transport } from "./types";
