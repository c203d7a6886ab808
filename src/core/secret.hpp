// Buffers that hold secrets: wiped with sodium_memzero when released or cleared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest {

// Initialises libsodium once; safe from any thread.
void ensure_sodium();

void wipe(void* data, std::size_t size);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size) {}
  SecretBytes(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}
  static SecretBytes from_text(std::string_view text) {
    return SecretBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<std::uint8_t> span() { return data_; }
  std::span<const std::uint8_t> span() const { return data_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  // Grows or shrinks; bytes dropped by shrinking are wiped first. Growing reallocates through a wiped copy.
  void resize(std::size_t size);
  void append(std::span<const std::uint8_t> bytes);
  void clear();
  bool operator==(const SecretBytes& other) const;

 private:
  std::vector<std::uint8_t> data_;
};

// A text secret (a password, a private key's text), wiped when released.
class SecretString {
 public:
  SecretString() = default;
  // Takes the text; the bytes a short text leaves in the moved-from string are wiped too.
  explicit SecretString(std::string text);
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString& other);
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe_now(); }
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe_now(); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  bool operator==(const SecretString& other) const { return text_ == other.text_; }

 private:
  void wipe_now();
  std::string text_;
};

// A fixed-size key that wipes itself.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};
  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(bytes.data(), N); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return bytes; }
  bool operator==(const SecretArray& other) const = default;
};

}  // namespace spindlecrest
