// The agreement text ships as its own chunk, loaded the first time the gate runs.
export async function load_agreement(): Promise<string> {
  const mod = await import("./eula.txt?raw");
  return mod.default;
}
