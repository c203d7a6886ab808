/*
 * Manages the single pairing offer in state.pairing and tidies codes typed by hand. No timer ends
 * an offer here: it is dropped when current_pairing_code next looks at it after the deadline or
 * the last try. The deadline on the state's clock decides expiry, while expires_at is only
 * reported.
 */
#include "net/pairing/code.hpp"

#include <array>

#include "core/app_error.hpp"
#include "core/time.hpp"
#include "crypto/crypto.hpp"

namespace spindlecrest::net {

// "abcd-efgh-jklo" becomes "ABCDEFGHJK10". A thirteenth character or one outside the alphabet ends
// the scan and rejects the input.
std::optional<SecretString> normalize_pairing_code(std::string_view typed) {
  std::string out;
  out.reserve(kCodeLength + 1);
  bool fits = true;
  for (char c : typed) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (out.size() == kCodeLength || kCodeAlphabet.find(c) == std::string_view::npos) {
      fits = false;
      break;
    }
    out.push_back(c);
  }
  SecretString code(std::move(out));
  if (!fits || code.size() != kCodeLength) return std::nullopt;
  return code;
}

std::optional<Json> current_pairing_code(PairingSlot& slot, std::chrono::steady_clock::time_point now) {
  if (!slot.offer) return std::nullopt;
  const PairingOffer& offer = *slot.offer;
  if (now < offer.deadline && offer.tries_left != 0) {
    std::string shown;
    for (std::size_t i = 0; i < offer.code.size(); ++i) {
      // A hyphen goes before the fifth and ninth characters, as in "ABCD-EFGH-JK10".
      if (i > 0 && i % 4 == 0) shown += '-';
      shown += offer.code.view()[i];
    }
    Json j = Json::object();
    j["code"] = shown;
    j["expiresAt"] = offer.expires_at;
    j["triesLeft"] = offer.tries_left;
    return j;
  }
  slot.offer.reset();
  return std::nullopt;
}

Task<Json> show_pairing_code(NetState& state) {
  bool running = false;
  {
    auto guard = co_await state.running_lock.lock();
    running = state.running != nullptr;
  }
  if (!running) throw AppError::validation("Turn on peer networking first, so the other device can reach this one");
  Json shown;
  {
    auto slot = state.pairing.lock();
    ++slot->generation;
    SecretArray<kCodeLength> drawn;
    random_bytes({drawn.data(), kCodeLength});
    std::string code(kCodeLength, '0');
    // The low five bits give 0 to 31, one for each of the 32 characters, and since 256 is a
    // multiple of 32 all are equally likely. Byte 42 gives index 10, "A".
    for (std::size_t i = 0; i < kCodeLength; ++i) code[i] = kCodeAlphabet[drawn.bytes[i] & 0x1F];
    // The 600'000 ms must stay equal to kCodeLifetime, or the displayed expiry would differ from
    // the real one.
    slot->offer = PairingOffer{SecretString(std::move(code)), state.clock->now() + kCodeLifetime, slot->generation,
                               now_ms() + 600'000, kCodeTries};
    shown = *current_pairing_code(*slot, state.clock->now());
  }
  state.notify_change(false);
  co_return shown;
}

void cancel_pairing(NetState& state) {
  state.pairing.lock()->offer.reset();
  state.notify_change(false);
}

}  // namespace spindlecrest::net
