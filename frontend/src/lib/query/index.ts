// The connection query language: parsing, filters, ranking, scopes and the list's rows.
export { build_entries, type SearchEntry } from "./entries";
export { match_filter, RECENT_MS } from "./match";
export { parse_query, remove_query_token, tokenize, type ConnectionQuery, type QueryFilter } from "./parse";
export { frecency, query_words, search_connections, text_score } from "./rank";
export { scope_query, scope_title, same_scope, type Scope } from "./scope";
export { list_rows, visible_entries, type ListRow, type VisibleList } from "./list";
