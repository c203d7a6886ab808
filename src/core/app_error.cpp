/*
 * Holds each error as a kind and a text, and renders that pair as display text, a debug form or a
 * JSON string. The display text is built once, at construction, with wording chosen by kind; the
 * debug forms are built on request from the raw text. Wrapping starts from the cause's display
 * text, so its prefix stays inside the new message.
 */
#include "core/app_error.hpp"

#include "core/describe_exception.hpp"

#include <nlohmann/json.hpp>

namespace spindlecrest {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Db: return "Db";
    case ErrorKind::Migrate: return "Migrate";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::Crypto: return "Crypto";
    case ErrorKind::Json: return "Json";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Ssh: return "Ssh";
    case ErrorKind::Net: return "Net";
  }
  // The switch has no default, so a compiler can warn of a kind left out; only a value outside the
  // enum gets here.
  return "Unknown";
}

namespace {
std::string make_display(ErrorKind kind, const std::string& text) {
  switch (kind) {
    case ErrorKind::Db: return "database error: " + text;
    case ErrorKind::Migrate: return "migration error: " + text;
    case ErrorKind::Io: return "io error: " + text;
    case ErrorKind::Crypto: return "crypto error: " + text;
    case ErrorKind::Json: return "serialization error: " + text;
    case ErrorKind::NotFound: return text + " not found";
    case ErrorKind::Validation:
    case ErrorKind::Ssh:
    case ErrorKind::Net: return text;
  }
  return text;
}
}  // namespace

// Members initialise in declaration order: display_ reads text_, so it must stay declared after
// it.
AppError::AppError(ErrorKind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(make_display(kind_, text_)) {}

AppError AppError::wrap(ErrorKind kind, std::string_view context, const AppError& cause) {
  // An Io wrap of "save" around Db "busy" displays "io error: save: database error: busy".
  return wrap(kind, context, cause.display());
}

AppError AppError::wrap(ErrorKind kind, std::string_view context, std::string_view cause) {
  std::string text(context);
  text += ": ";
  text += cause;
  return {kind, std::move(text)};
}

namespace {
// `text` as a JSON string; bytes that are not UTF-8 become U+FFFD, so this never throws.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string describe_exception(const std::exception_ptr& error, std::string_view otherwise) {
  try {
    // `error` must hold an exception; rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    // AppError is also a std::exception, so its handler must come first or the kind would be lost.
    return e.debug();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return std::string(otherwise);
}

std::string AppError::debug() const { return std::string(kind_name(kind_)) + "(" + quoted(text_) + ")"; }

std::string AppError::debug_pretty() const {
  return std::string(kind_name(kind_)) + "(\n    " + quoted(text_) + ",\n)";
}

std::string app_error_json(const AppError& error) { return quoted(error.display()); }

}  // namespace spindlecrest
