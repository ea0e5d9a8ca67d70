#pragma once

// A credential store for tests: items live in memory, every call is recorded, and each kind of
// call fails on request the way the system's store fails (an unreachable store, a refused read,
// a refused write or delete). Entries share the fake's items, so what one entry writes the next
// one reads. Safe to use from several threads.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/keychain.h"

namespace velmo::testing {

class FakeKeychain final : public platform::Keychain {
 public:
  struct Call {
    enum class Kind { Open, Get, Set, Delete };
    Kind kind = Kind::Open;
    std::string service;
    std::string account;

    friend bool operator==(const Call&, const Call&) = default;
  };

  Result<std::unique_ptr<platform::KeychainEntry>> open_entry(std::string_view service,
                                                              std::string_view account) override {
    std::scoped_lock lock(m_mutex);
    m_calls.push_back({Call::Kind::Open, std::string(service), std::string(account)});
    if (m_open_error) return *m_open_error;
    return std::unique_ptr<platform::KeychainEntry>(
        std::make_unique<Entry>(*this, std::string(service), std::string(account)));
  }

  // Every later call of that kind fails with `error`, until called again with nothing.
  void refuse_open(std::optional<AppError> error) { set(m_open_error, std::move(error)); }
  void fail_get(std::optional<AppError> error) { set(m_get_error, std::move(error)); }
  void fail_set(std::optional<AppError> error) { set(m_set_error, std::move(error)); }
  void fail_delete(std::optional<AppError> error) { set(m_delete_error, std::move(error)); }

  // The stored password, as another program would see it.
  std::optional<std::string> password(std::string_view service, std::string_view account) const {
    std::scoped_lock lock(m_mutex);
    auto it = m_items.find({std::string(service), std::string(account)});
    if (it == m_items.end()) return std::nullopt;
    return it->second;
  }
  // Puts an item in place, as another program (or an earlier run) would have.
  void put(std::string_view service, std::string_view account, std::string password) {
    std::scoped_lock lock(m_mutex);
    m_items[{std::string(service), std::string(account)}] = std::move(password);
  }

  std::vector<Call> calls() const {
    std::scoped_lock lock(m_mutex);
    return m_calls;
  }
  std::size_t count(Call::Kind kind) const {
    std::scoped_lock lock(m_mutex);
    std::size_t n = 0;
    for (const Call& call : m_calls)
      n += call.kind == kind ? 1 : 0;
    return n;
  }
  void clear_calls() {
    std::scoped_lock lock(m_mutex);
    m_calls.clear();
  }

 private:
  using Key = std::pair<std::string, std::string>;

  class Entry final : public platform::KeychainEntry {
   public:
    Entry(FakeKeychain& owner, std::string service, std::string account)
        : m_owner(owner), m_key(std::move(service), std::move(account)) {}

    Result<std::optional<std::string>> get_password() override {
      std::scoped_lock lock(m_owner.m_mutex);
      m_owner.record(Call::Kind::Get, m_key);
      if (m_owner.m_get_error) return *m_owner.m_get_error;
      auto it = m_owner.m_items.find(m_key);
      if (it == m_owner.m_items.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    }

    Result<void> set_password(std::string_view password) override {
      std::scoped_lock lock(m_owner.m_mutex);
      m_owner.record(Call::Kind::Set, m_key);
      if (m_owner.m_set_error) return *m_owner.m_set_error;
      m_owner.m_items[m_key] = std::string(password);
      return ok();
    }

    Result<void> delete_password() override {
      std::scoped_lock lock(m_owner.m_mutex);
      m_owner.record(Call::Kind::Delete, m_key);
      if (m_owner.m_delete_error) return *m_owner.m_delete_error;
      m_owner.m_items.erase(m_key);
      return ok();
    }

   private:
    FakeKeychain& m_owner;
    Key m_key;
  };

  void set(std::optional<AppError>& slot, std::optional<AppError> error) {
    std::scoped_lock lock(m_mutex);
    slot = std::move(error);
  }
  void record(Call::Kind kind, const Key& key) { m_calls.push_back({kind, key.first, key.second}); }

  mutable std::mutex m_mutex;
  std::map<Key, std::string> m_items;
  std::vector<Call> m_calls;
  std::optional<AppError> m_open_error;
  std::optional<AppError> m_get_error;
  std::optional<AppError> m_set_error;
  std::optional<AppError> m_delete_error;
};

}  // namespace velmo::testing
