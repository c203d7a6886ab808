// Query text to tokens, filters and free text.

export type FilterField = "tag" | "user" | "host" | "port" | "name" | "is" | "ws" | "os" | "kv";

export interface QueryFilter {
  field: FilterField;
  key?: string;
  value: string;
  negate: boolean;
  raw: string;
}

export interface ConnectionQuery {
  text: string;
  filters: QueryFilter[];
}

const RESERVED = new Set(["tag", "user", "host", "port", "name", "is", "ws", "os"]);
const TOKEN = /-?[^\s"]*"[^"]*"?|\S+/g;

export function tokenize(text: string): string[] {
  return text.match(TOKEN) ?? [];
}

const unquote = (s: string) => s.replaceAll('"', "");

export function parse_query(text: string): ConnectionQuery {
  const words: string[] = [];
  const filters: QueryFilter[] = [];
  for (const raw of tokenize(text)) {
    const negate = raw.startsWith("-") && raw.length > 1;
    const body = negate ? raw.slice(1) : raw;
    const colon = body.indexOf(":");
    if (colon <= 0 || colon === body.length - 1) {
      const word = unquote(raw);
      if (word !== "") words.push(word);
      continue;
    }
    const key = body.slice(0, colon).toLowerCase();
    const value = unquote(body.slice(colon + 1)).toLowerCase();
    if (RESERVED.has(key)) filters.push({ field: key as FilterField, value, negate, raw });
    else filters.push({ field: "kv", key, value, negate, raw });
  }
  return { text: words.join(" ").trim(), filters };
}

// The text with the first token equal to `token` left out, the rest joined by single spaces.
export function remove_query_token(text: string, token: string): string {
  const tokens = tokenize(text);
  const at = tokens.indexOf(token);
  if (at >= 0) tokens.splice(at, 1);
  return tokens.join(" ");
}
