// The one error type of the back end.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace spindlecrest {

// The order is fixed; the names appear in the debug form.
enum class ErrorKind { Db, Migrate, Io, Validation, Crypto, Json, NotFound, Ssh, Net };

std::string_view kind_name(ErrorKind kind);

class AppError : public std::exception {
 public:
  AppError(ErrorKind kind, std::string text);

  static AppError db(std::string text) { return {ErrorKind::Db, std::move(text)}; }
  static AppError migrate(std::string text) { return {ErrorKind::Migrate, std::move(text)}; }
  static AppError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  static AppError validation(std::string text) { return {ErrorKind::Validation, std::move(text)}; }
  static AppError crypto(std::string text) { return {ErrorKind::Crypto, std::move(text)}; }
  static AppError json(std::string text) { return {ErrorKind::Json, std::move(text)}; }
  // `name` is a fixed name of what was looked for: "connection", "workspace", ...
  static AppError not_found(std::string_view name) { return {ErrorKind::NotFound, std::string(name)}; }
  static AppError ssh(std::string text) { return {ErrorKind::Ssh, std::move(text)}; }
  static AppError net(std::string text) { return {ErrorKind::Net, std::move(text)}; }

  // The wrapping convention: "what failed: cause", raised as one of the message kinds.
  static AppError wrap(ErrorKind kind, std::string_view context, const AppError& cause);
  static AppError wrap(ErrorKind kind, std::string_view context, std::string_view cause);

  ErrorKind kind() const noexcept { return kind_; }
  // The held value: the message, the lower layer's text, or the NotFound name.
  const std::string& text() const noexcept { return text_; }
  // What a failed command returns to the front-end.
  const std::string& display() const noexcept { return display_; }
  // Kind name and the held value quoted: NotFound("user").
  std::string debug() const;
  std::string debug_pretty() const;

  const char* what() const noexcept override { return display_.c_str(); }

  bool operator==(const AppError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  ErrorKind kind_;
  std::string text_;
  std::string display_;
};

// An AppError serialises as a JSON string holding its display text.
std::string app_error_json(const AppError& error);

// The crypto error every key-needing operation raises while the vault is locked.
inline AppError vault_locked() { return AppError::crypto("the vault is locked"); }

}  // namespace spindlecrest
