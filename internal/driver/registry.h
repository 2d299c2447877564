// The engine registry: one Spec per engine id, filled once at start-up by RegisterEngines and
// read concurrently afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/driver/records.h"
#include "internal/driver/session.h"

namespace tessary::driver {

// The flags the page switches its features on.
struct Capabilities {
  bool sql = false;
  bool local = false;  // the engine opens a database file on this machine
  bool transactions = false;
  bool documents = false;
  bool keys = false;
  bool backup = false;

  template <class F>
  void Fields(F& f) {
    f("sql", sql);
    f("local", local);
    f("transactions", transactions);
    f("documents", documents);
    f("keys", keys);
    f("backup", backup);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static tessary::Result<Capabilities> FromJson(const OrderedJson& j) {
    return RecordFromJson<Capabilities>(j, "Capabilities");
  }
  bool operator==(const Capabilities&) const = default;
};

// Opens a session from a saved connection. It opens pools and clients but need not reach the
// server; the service pings the session right after.
using OpenFunc =
    std::function<tessary::Result<std::shared_ptr<Session>>(const Context&, const Connection&)>;

struct Spec {
  std::string id;
  std::string name;
  int64_t default_port = 0;  // 0 for the engines that open a local file
  Capabilities capabilities;
  OpenFunc open;  // never serialised

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("name", name);
    f("defaultPort", default_port);
    f("capabilities", capabilities);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  // Reads the serialised fields; open stays empty.
  static tessary::Result<Spec> FromJson(const OrderedJson& j) {
    return RecordFromJson<Spec>(j, "Spec");
  }
};

class Registry {
 public:
  // Adds an engine under its id. An empty id, a missing factory or an id already present is a fault
  // of the program's own engine list: the program stops with "invalid database driver" or
  // "duplicate database driver: <id>".
  void Register(Spec engine_spec);
  // A copy of the entry, or "unsupported database driver: <id>".
  tessary::Result<Spec> Get(std::string_view id) const;
  // Copies of every entry, sorted by name in byte order.
  std::vector<Spec> List() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Spec, std::less<>> specs_;
};

// The process-wide registry.
Registry& Engines();
inline void Register(Spec engine_spec) { Engines().Register(std::move(engine_spec)); }
inline tessary::Result<Spec> Get(std::string_view id) { return Engines().Get(id); }
inline std::vector<Spec> List() { return Engines().List(); }

}  // namespace tessary::driver
