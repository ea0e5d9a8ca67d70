#pragma once

// Generic-password items of the user's credential store, each named by a service and an
// account, holding one password text.
//
// The system implementation keeps each item in the Secret Service (through libsecret) in the
// default collection, with `service` and `account` as the item's attributes and the service as
// its label. Using it needs a session bus with a running Secret Service; an unreachable or
// refusing service is an error, never an empty store.
//
// Every failure is `AppError::keychain` with the store's own text; callers put their own words
// in front of it. No error text carries a password.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmo::platform {

// One item, whether or not it exists yet.
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;

  // The item's password; none when no such item exists. An item the store will not unlock
  // (a locked keyring, a dismissed prompt) is an error.
  virtual Result<std::optional<std::string>> get_password() = 0;
  // Creates the item, or replaces the password of the existing one.
  virtual Result<void> set_password(std::string_view password) = 0;
  // Removes the item; one that does not exist is no error, one left in place because its
  // keyring is locked is.
  virtual Result<void> delete_password() = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item (`service`, `account`). Fails when the store cannot be reached.
  virtual Result<std::unique_ptr<KeychainEntry>> open_entry(std::string_view service,
                                                            std::string_view account) = 0;
};

// The user's credential store; safe to use from any thread.
Keychain& system_keychain();

}  // namespace velmo::platform
