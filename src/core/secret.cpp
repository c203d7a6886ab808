/*
 * Clears secret memory before it is reused or released, since vector and string free their storage
 * as it stands. Assignments wipe the old contents before taking the new ones. A byte buffer that
 * must grow is copied into a larger vector, and the old storage is wiped before the new one
 * replaces it.
 */
#include "core/secret.hpp"

#include <cstdlib>
#include <mutex>

#include <sodium.h>

namespace spindlecrest {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

namespace {
// libsodium must be ready before anything draws random bytes.
const bool g_sodium_ready = (ensure_sodium(), true);
}  // namespace

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    clear();
    data_ = other.data_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

void SecretBytes::resize(std::size_t size) {
  if (size <= data_.size()) {
    wipe(data_.data() + size, data_.size() - size);
    data_.resize(size);
    return;
  }
  std::vector<std::uint8_t> bigger;
  bigger.reserve(size);
  bigger.assign(data_.begin(), data_.end());
  bigger.resize(size);
  clear();
  data_ = std::move(bigger);
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  std::size_t old = data_.size();
  if (data_.capacity() < old + bytes.size()) {
    std::vector<std::uint8_t> bigger;
    // Reserves twice the new total, so repeated appends copy less often: 10 bytes held plus 6
    // added reserves 32. The insert below then has room and does not reallocate, which would free
    // an unwiped copy.
    bigger.reserve((old + bytes.size()) * 2);
    bigger.assign(data_.begin(), data_.end());
    clear();
    data_ = std::move(bigger);
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void SecretBytes::clear() {
  // Covers the capacity, not just the size, because bytes past the size may remain from longer
  // contents.
  wipe(data_.data(), data_.capacity());
  data_.clear();
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  // Lengths are compared openly; for equal lengths sodium_memcmp takes the same time wherever the
  // bytes differ.
  return data_.size() == other.data_.size() &&
         (data_.empty() || sodium_memcmp(data_.data(), other.data_.data(), data_.size()) == 0);
}

SecretString::SecretString(std::string text) : text_(std::move(text)) {
  wipe(text.data(), text.capacity());
  text.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe_now();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe_now();
    text_ = std::move(other.text_);
    other.wipe_now();
  }
  return *this;
}

void SecretString::wipe_now() {
  wipe(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace spindlecrest
