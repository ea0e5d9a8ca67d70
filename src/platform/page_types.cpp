/*
 * Tracks TypeScript names already declared and prints the gathered aliases, then the records.
 */
#include "platform/page_types.h"

#include <algorithm>

namespace velmo::page {

bool TypeScript::first_time(std::string_view name) {
  if (std::ranges::find(m_names, name) != m_names.end()) return false;
  m_names.emplace_back(name);
  return true;
}

std::string TypeScript::declarations() const {
  // The type aliases together, then each record apart.
  std::string out;
  for (const auto& declaration : m_aliases)
    out += declaration;
  for (const auto& declaration : m_records)
    out += (out.empty() ? "" : "\n") + declaration;
  return out;
}

}  // namespace velmo::page
