// The outbox images of the synced tables: each table's synced columns in image order, and the SQL
// expressions that render a row's image and record id. The migrations' trigger and backfill texts
// and every later re-queue of records use these, so an image is written one way only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace spindlecrest::db {

enum class ImageEncoding {
  Plain,        // INTEGER as a number, TEXT as a string, NULL as null
  Hex,          // BLOB NOT NULL as upper-case hex
  NullableHex,  // BLOB as upper-case hex, NULL as null
};

struct ImageColumn {
  std::string_view name;
  ImageEncoding encoding = ImageEncoding::Plain;
  // The first migration whose texts carry the column; earlier ones expand without it, so that
  // an applied migration's text stays what it was.
  std::int64_t since = 0;
};

// Every column, whatever migration added it.
inline constexpr std::int64_t kAllVersions = std::numeric_limits<std::int64_t>::max();

struct OutboxTable {
  std::string_view name;
  std::span<const ImageColumn> columns;  // image order
};

// The eight synced tables, in the order teams, credentials, connections, tags, connection_tags,
// known_hosts, team_members, team_keys.
std::span<const OutboxTable> outbox_tables();
const OutboxTable* find_outbox_table(std::string_view name);

// json_object(...) of the synced columns of the row named `alias` (NEW, OLD or a table alias).
std::string image_sql(const OutboxTable& table, std::string_view alias, std::int64_t version = kAllVersions);
// The record id of the row named `alias`, as the outbox and the log name it.
std::string record_id_sql(const OutboxTable& table, std::string_view alias);
// The synced columns, comma-separated (an AFTER UPDATE OF list).
std::string columns_sql(const OutboxTable& table, std::int64_t version = kAllVersions);

// Replaces {{image:TABLE:ALIAS}}, {{record_id:TABLE:ALIAS}} and {{columns:TABLE}} in the text of
// migration `version` with the columns it knows. An unknown table or a malformed token throws
// std::invalid_argument.
std::string expand_outbox_tokens(std::string_view text, std::int64_t version = kAllVersions);

}  // namespace spindlecrest::db
