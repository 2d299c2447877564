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

// One statement per table makes all its rows (row n from the number n), so that SQLite prepares
// it once instead of once a row: n's name, status, plan and country cycle through the lists, its
// date through the days 1 to 28 of August.
constexpr const char* kCustomerRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
    "INSERT INTO customers SELECT i, json_extract(?2, '$[' || ((i - 1) % 16) || ']'), "
    "'customer' || i || '@example.com', json_extract(?3, '$[' || ((i - 1) % 5) || ']'), "
    "json_extract(?4, '$[' || ((i - 1) % 3) || ']'), "
    "json_extract(?5, '$[' || ((i - 1) % 6) || ']'), "
    "printf('2026-08-%02d 10:24:00', (i - 1) % 28 + 1), ((137 * i) % 25000) / 100.0 FROM n";
constexpr const char* kOrderRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
    "INSERT INTO orders SELECT i, i, (31 * i) / 10.0, 'completed', '2026-08-24 12:30:00' FROM n";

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
  // The rows are made from their number, and the word lists go in as JSON arrays.
  auto list = [](const auto& words) {
    OrderedJson out = OrderedJson::array();
    for (const char* w : words) out.push_back(w);
    return Value::Text(WriteJson(out));
  };
  TRY(tx.Exec(
      ctx, kCustomerRows,
      {Value::Int(kCustomers), list(kNames), list(kStatuses), list(kPlans), list(kCountries)}));
  TRY(tx.Exec(ctx, kOrderRows, {Value::Int(kOrders)}));
  for (const char* statement : kFixedRows) TRY(tx.Exec(ctx, statement));
  return tx.Commit(ctx);
}

}  // namespace tessary::database
