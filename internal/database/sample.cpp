// The built-in sample database: made-up customers, orders, products and events in "sample.db".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/database/internal.h"
#include "internal/platform/sql/sql.h"

namespace tessary::database {

namespace {

constexpr int kCustomers = 12548;
constexpr int kOrders = 240;

constexpr const char* kSchema[] = {
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL "
    "UNIQUE, status TEXT NOT NULL DEFAULT 'active', plan TEXT NOT NULL, country TEXT, created_at "
    "TIMESTAMP NOT NULL, revenue NUMERIC NOT NULL DEFAULT 0)",
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES "
    "customers(id), total NUMERIC NOT NULL, status TEXT NOT NULL, created_at TIMESTAMP NOT NULL)",
    "CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price NUMERIC NOT NULL, "
    "stock INTEGER)",
    "CREATE TABLE events (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), "
    "event TEXT, created_at TIMESTAMP)",
    "CREATE VIEW active_customers AS SELECT * FROM customers WHERE status='active'",
};

constexpr const char* kFixedRows[] = {
    "INSERT INTO products VALUES (1,'Workspace Pro',29,500),(2,'Workspace Team',79,200)",
    "INSERT INTO events VALUES (1,1,'signed_in','2026-09-01 09:00:00')",
};

constexpr const char* kNames[16] = {
    "Avery Lindqvist", "Jordan Okafor", "Mira Castellano", "Theo Vandermeer",
    "Priya Raman",     "Lukas Brenner", "Sofia Marchetti", "Noah Achterberg",
    "Hana Watanabe",   "Elias Moreau",  "Zara Whitfield",  "Mateo Alvarado",
    "Ingrid Solberg",  "Kwame Mensah",  "Lena Hoffmann",   "Oscar Delacroix",
};
constexpr const char* kStatuses[5] = {"active", "active", "active", "inactive", "trial"};
constexpr const char* kPlans[3] = {"Pro", "Team", "Starter"};
constexpr const char* kCountries[6] = {"United States", "United Kingdom", "Germany",
                                       "Canada",        "Australia",      "Netherlands"};

}  // namespace

Status Service::Seed() {
  driver::Connection conn;
  conn.id = kSampleId;
  conn.driver = "sqlite";
  conn.database = (std::filesystem::path(dir_) / kSampleFile).string();
  // SQLite would create the file 0644; make it owner-only first (its journals take its mode).
  int fd = ::open(conn.database.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsError("create", conn.database, errno));
  ::close(fd);
  auto pool = TRY(Open(conn));
  auto& db = *pool->db;
  const auto ctx = Context::Background();

  auto rows = TRY(db.Query(ctx, "SELECT count(*) FROM sqlite_master WHERE name='customers'"));
  ValueList row;
  if (!TRY(rows.Next(row))) return Fail("sample database: no count");
  const Value& count = row[0];
  bool seeded = count.kind() == Value::Kind::kInt ? count.AsInt() > 0 : !count.IsNull();
  rows.Close();
  if (seeded) return {};

  auto tx = TRY(db.Begin(ctx));  // rolled back unless committed
  for (const char* statement : kSchema) TRY(tx.Exec(ctx, statement));
  ValueList customer(8), order(5);
  for (int n = 1; n <= kCustomers; ++n) {
    const int i = n - 1;
    customer[0] = Value::Int(n);
    customer[1] = Value::Text(kNames[i % 16]);
    customer[2] = Value::Text(fmt::format("customer{}@example.com", n));
    customer[3] = Value::Text(kStatuses[i % 5]);
    customer[4] = Value::Text(kPlans[i % 3]);
    customer[5] = Value::Text(kCountries[i % 6]);
    customer[6] = Value::Text(fmt::format("2026-08-{:02d} 10:24:00", i % 28 + 1));
    customer[7] = Value::Float64(static_cast<double>((137 * n) % 25000) / 100);
    TRY(tx.Exec(ctx, "INSERT INTO customers VALUES (?,?,?,?,?,?,?,?)", customer));
    if (n <= kOrders) {
      order[0] = Value::Int(n);
      order[1] = Value::Int(n);
      order[2] = Value::Float64(static_cast<double>(31 * n) / 10);
      order[3] = Value::Text("completed");
      order[4] = Value::Text("2026-08-24 12:30:00");
      TRY(tx.Exec(ctx, "INSERT INTO orders VALUES (?,?,?,?,?)", order));
    }
  }
  for (const char* statement : kFixedRows) TRY(tx.Exec(ctx, statement));
  return tx.Commit(ctx);
}

}  // namespace tessary::database
