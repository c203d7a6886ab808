// The version of the licence agreement document: the word after the first "Version:" line.
export function agreement_version(text: string): string {
  const m = /^Version:[^\S\r\n]*(\S+)/m.exec(text);
  return m ? m[1] : "unknown";
}
