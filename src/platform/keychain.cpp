#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <utility>

namespace velmo::platform {
namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kLockedText = "The keyring that holds the item is locked.";

// Filled in field by field: the struct has reserved members that an aggregate initialiser
// would have to spell out.
const SecretSchema& generic_password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "velmo.GenericPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

AppError keychain_error(GError* raw, const char* fallback) {
  ErrorPtr error(raw);
  if (error && error->message != nullptr && error->message[0] != '\0')
    return AppError::keychain(error->message);
  return AppError::keychain(fallback);
}

class SecretServiceEntry final : public KeychainEntry {
 public:
  SecretServiceEntry(ServicePtr service, std::string service_name, std::string account)
      : m_service(std::move(service)),
        m_service_name(std::move(service_name)),
        m_account(std::move(account)) {}

  Result<std::optional<std::string>> get_password() override {
    // A search rather than a lookup: a lookup gives "no item" for an item it could not unlock
    // (the keyring stays locked, the user dismissed the prompt), which would read as signed out
    // where the store only refused access.
    ItemListPtr items = VELMO_TRY(
        search(static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS)));
    if (!items) return std::optional<std::string>();
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) return AppError::keychain(kLockedText);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return AppError::keychain("The Secret Service did not give the item's password.");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> set_password(std::string_view password) override {
    AttributesPtr attributes = build_attributes();
    ValuePtr value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    GError* error = nullptr;
    gboolean stored = secret_service_store_sync(
        m_service.get(), &generic_password_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
        m_service_name.c_str(), value.get(), nullptr, &error);
    if (!stored || error != nullptr)
      return keychain_error(error, "The Secret Service did not store the item.");
    return ok();
  }

  Result<void> delete_password() override {
    AttributesPtr attributes = build_attributes();
    GError* error = nullptr;
    // FALSE without an error means that nothing was removed: either nothing matched, or the
    // item sits in a locked keyring, which the clear skips without a word. A search afterwards
    // tells the two apart.
    secret_service_clear_sync(m_service.get(), &generic_password_schema(), attributes.get(),
                              nullptr, &error);
    if (error != nullptr)
      return keychain_error(error, "The Secret Service did not remove the item.");
    ItemListPtr left = VELMO_TRY(search(SECRET_SEARCH_NONE));
    if (left) return AppError::keychain(kLockedText);
    return ok();
  }

 private:
  // The matching items: without SECRET_SEARCH_ALL only the first, an unlocked one if there is
  // one; null when nothing matched.
  Result<ItemListPtr> search(SecretSearchFlags flags) const {
    AttributesPtr attributes = build_attributes();
    GError* error = nullptr;
    ItemListPtr items(secret_service_search_sync(m_service.get(), &generic_password_schema(),
                                                 attributes.get(), flags, nullptr, &error));
    if (error != nullptr)
      return keychain_error(error, "The Secret Service could not search for the item.");
    return items;
  }

  AttributesPtr build_attributes() const {
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup(kServiceAttribute),
                        g_strndup(m_service_name.data(), m_service_name.size()));
    g_hash_table_insert(table.get(), g_strdup(kAccountAttribute),
                        g_strndup(m_account.data(), m_account.size()));
    return table;
  }

  ServicePtr m_service;
  std::string m_service_name;
  std::string m_account;
};

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::unique_ptr<KeychainEntry>> open_entry(std::string_view service,
                                                    std::string_view account) override {
    // Opening the transfer session here makes an absent or refusing service show up now,
    // rather than as a missing item on the first read.
    GError* error = nullptr;
    ServicePtr connection(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!connection || error != nullptr)
      return keychain_error(error, "The Secret Service is not available.");
    return std::unique_ptr<KeychainEntry>(std::make_unique<SecretServiceEntry>(
        std::move(connection), std::string(service), std::string(account)));
  }
};

}  // namespace

Keychain& system_keychain() {
  static SecretServiceKeychain keychain;
  return keychain;
}

}  // namespace velmo::platform
