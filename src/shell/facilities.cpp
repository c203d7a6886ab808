/*
 * Turns a page's "plugin:" call into one call on the Facilities interface and an answer on the
 * responder. route_plugin reads the arguments through CommandArgs and picks the facility by name.
 * The opener names are answered before it returns, while a dialog gets a callback that holds the
 * responder and answers once the user is done. Argument and application errors thrown on the way
 * become rejections carrying their text.
 */
#include "shell/facilities.hpp"

#include <boost/url/parse.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"
#include "core/file_name.hpp"

namespace spindlecrest {

// parse_uri accepts only text with a scheme, so a relative "index.html" is refused at once. The
// web schemes also need a host: "https:page" parses but has no authority, so it returns false.
bool opener_allows(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  auto scheme = parsed->scheme_id();
  using boost::urls::scheme;
  if (scheme == scheme::http || scheme == scheme::https) return parsed->has_authority() && !parsed->host().empty();
  std::string s(parsed->scheme());
  // The scheme comes back as the URL spells it, so "MAILTO:" has to be lowered before the
  // comparison. The cast keeps a negative char out of tolower, which is undefined for it.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "mailto" || s == "tel";
}

namespace {

// Absent filters give an empty list. A value that is not an array, or an entry without "name" or
// "extensions", makes the JSON library throw; that is reworded as an ArgError, which route_plugin
// turns into a rejection.
std::vector<FileFilter> read_filters(const CommandArgs& a) {
  std::vector<FileFilter> out;
  auto filters = a.optional<Json>("filters");
  if (!filters) return out;
  try {
    for (const auto& f : filters->get_ref<const Json::array_t&>()) {
      FileFilter filter{f.at("name").get<std::string>(), {}};
      for (const auto& e : f.at("extensions")) filter.extensions.push_back(e.get<std::string>());
      out.push_back(std::move(filter));
    }
  } catch (const std::exception& e) {
    throw ArgError("invalid args `filters` for command `" + a.command() + "`: " + e.what());
  }
  return out;
}

MessageRequest read_message(const CommandArgs& a) {
  MessageRequest r;
  r.message = a.required<std::string>("message");
  r.title = a.optional<std::string>("title");
  if (auto kind = a.optional<std::string>("kind")) r.kind = *kind;
  return r;
}

// Answers a dialog call with the paths picked (or null). A path that is not UTF-8 refuses the call:
// the page would get another name than the file's.
std::function<void(Json)> dialog_answer(std::shared_ptr<Responder> responder) {
  // A null answer (cancelled) skips both checks and is resolved. In a list, one path that is not
  // UTF-8 rejects the whole call, not just that entry.
  return [responder = std::move(responder)](Json answer) {
    try {
      if (answer.is_string()) require_utf8_file_name(answer.get_ref<const std::string&>());
      if (answer.is_array()) {
        for (const auto& path : answer) {
          if (path.is_string()) require_utf8_file_name(path.get_ref<const std::string&>());
        }
      }
      responder->resolve(result_text(answer));
    } catch (const AppError& e) {
      responder->reject(e.display());
    }
  };
}

}  // namespace

void route_plugin(Facilities& f, const std::string& name, const Json& args, std::shared_ptr<Responder> responder) {
  CommandArgs a(name, args, nullptr);
  try {
    if (name == "plugin:dialog|message") {
      auto request = read_message(a);
      // The responder is captured by value: the dialog may answer after this function has
      // returned, and the copy keeps it alive until then.
      f.message(request, [responder] { responder->resolve("null"); });
    } else if (name == "plugin:dialog|ask") {
      auto request = read_message(a);
      f.ask(request, [responder](bool ok) { responder->resolve(ok ? "true" : "false"); });
    } else if (name == "plugin:dialog|open") {
      OpenRequest r;
      r.title = a.optional<std::string>("title");
      r.directory = a.optional<bool>("directory").value_or(false);
      r.multiple = a.optional<bool>("multiple").value_or(false);
      r.filters = read_filters(a);
      f.open_dialog(r, dialog_answer(responder));
    } else if (name == "plugin:dialog|save") {
      SaveRequest r;
      r.title = a.optional<std::string>("title");
      r.default_path = a.optional<std::string>("defaultPath");
      r.filters = read_filters(a);
      f.save_dialog(r, dialog_answer(responder));
    } else if (name == "plugin:opener|open_url") {
      auto url = a.required<std::string>("url");
      if (!opener_allows(url)) throw AppError::validation("the opener may not open " + url);
      f.open_url(url);
      responder->resolve("null");
    } else if (name == "plugin:opener|reveal_item_in_dir") {
      std::filesystem::path path = a.required<std::string>("path");
      if (!path.is_absolute()) throw AppError::validation("not an absolute path: " + path.string());
      f.reveal_item_in_dir(path);
      responder->resolve("null");
    } else {
      responder->reject(Dispatcher::not_found_text(name));
    }
  } catch (const AppError& e) {
    responder->reject(e.display());
  } catch (const ArgError& e) {
    responder->reject(e.what());
  }
}

}  // namespace spindlecrest
