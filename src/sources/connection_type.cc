#include "sources/connection_type.h"

#include <algorithm>
#include <mutex>

namespace tallywick {
namespace {

// Rows are added while the program starts (and by tests); lookups come from
// every reader and page, so the list is guarded even though it rarely
// changes.
struct Registry {
  std::mutex mu;  // guards rows
  std::vector<const ConnectionType*> rows;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A harmless stand-in while no row is registered at all, so a lookup never
// has to be checked for a missing first row.
constexpr ConnectionType kNone{};

}  // namespace

void registerConnectionType(const ConnectionType& row) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it =
      std::find_if(r.rows.begin(), r.rows.end(), [&](const ConnectionType* t) { return t->id == row.id; });
  if (it != r.rows.end()) {
    *it = &row;
  } else {
    r.rows.push_back(&row);
  }
}

void unregisterConnectionType(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.rows, [&](const ConnectionType* t) { return t->id == id; });
}

std::vector<const ConnectionType*> connectionTypes() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.rows;
}

const ConnectionType* connectionType(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const ConnectionType* t : r.rows) {
    if (t->id == id) return t;
  }
  return nullptr;
}

const ConnectionType& connectionTypeOrFirst(std::string_view id) {
  if (const ConnectionType* t = connectionType(id)) return *t;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.rows.empty() ? kNone : *r.rows.front();
}

std::string typeName(std::string_view kind) { return std::string(connectionTypeOrFirst(kind).label); }

bool named(std::string_view kind) {
  const ConnectionType* t = connectionType(kind);
  return t && t->named;
}

}  // namespace tallywick
