// The credential editor's kinds and the input it sends.
import type { CredentialInput, CredType } from "../api";

export const CRED_KINDS: { kind: CredType; label: string }[] = [
  { kind: "PASSWORD", label: "Password" },
  { kind: "KEY", label: "Private key" },
  { kind: "AGENT", label: "SSH agent" },
];

export const cred_kind_label = (kind: CredType) => CRED_KINDS.find((k) => k.kind === kind)?.label ?? kind;

export interface CredentialForm {
  teamId: string;
  kind: CredType;
  name: string;
  username: string;
  password: string;
  privateKey: string;
  passphrase: string;
}

// Secrets go only for their own kind and only when typed, except that a key without a stored
// secret always sends its passphrase (possibly empty).
export function credential_input(f: CredentialForm, storedOfKind: boolean): CredentialInput {
  const input: CredentialInput = {
    teamId: f.teamId,
    name: f.name,
    credType: f.kind,
    username: f.username === "" ? null : f.username,
  };
  if (f.kind === "PASSWORD" && f.password !== "") input.password = f.password;
  if (f.kind === "KEY") {
    if (f.privateKey !== "") input.privateKey = f.privateKey;
    if (f.passphrase !== "" || !storedOfKind) input.passphrase = f.passphrase;
  }
  return input;
}
