// What a user means by a pasted "user@host:port" in the Host field: the user, the host and the port
// apart. An IPv6 address keeps its colons; one with a port is written in brackets ("[::1]:2222").
// The URI form "ssh://user@host:port/" is read the same way.
export interface HostParts {
  host: string;
  username: string | null;
  port: string | null;
}

export function split_host_text(text: string): HostParts {
  let host = text.trim();
  const uri = /^ssh:\/\/([^/]*)\/?$/i.exec(host);
  if (uri) host = uri[1];
  let username: string | null = null;
  let port: string | null = null;
  const at = host.lastIndexOf("@");
  if (at >= 0) {
    username = host.slice(0, at) || null;
    host = host.slice(at + 1);
  }
  const bracketed = /^\[([^\]]*)\](?::(\d*))?$/.exec(host);
  if (bracketed) {
    host = bracketed[1];
    port = bracketed[2] || null;
  } else if (host.split(":").length === 2) {
    const [name, p] = host.split(":");
    host = name;
    port = p || null;
  }
  return { host, username, port };
}
