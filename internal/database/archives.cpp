// Connection archives: saved connections written as TablePlus connection records and read back,
// and the "exportConnections" and "importConnections" operations over them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/base64.h"
#include "internal/base/quote.h"
#include "internal/database/archive.h"
#include "internal/database/internal.h"
#include "internal/driver/registry.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;

// Each save of a committed import has this long, whatever the call has left.
constexpr auto kImportSaveTimeout = 30s;

struct EngineLabel {
  std::string_view id;
  std::string_view label;
};
// One label per engine for writing, so an export always names MySQL engines "MySQL".
constexpr EngineLabel kWrittenLabels[] = {
    {"postgres", "PostgreSQL"}, {"mysql", "MySQL"},           {"sqlite", "SQLite"},
    {"duckdb", "DuckDB"},       {"clickhouse", "ClickHouse"}, {"mongodb", "MongoDB"},
    {"redis", "Redis"},
};
// Reading also accepts "MariaDB" as MySQL; a label only counts when the registry has that id.
constexpr EngineLabel kReadLabels[] = {
    {"postgres", "PostgreSQL"}, {"mysql", "MySQL"},   {"mysql", "MariaDB"},
    {"sqlite", "SQLite"},       {"duckdb", "DuckDB"}, {"clickhouse", "ClickHouse"},
    {"mongodb", "MongoDB"},     {"redis", "Redis"},
};

// Defaults of records that come from TablePlus, for blank values.
struct EngineDefaults {
  std::string_view id;
  std::string_view database;
  std::string_view username;
};
// Only used for records without a nested record and for engines that are not local files; an
// engine missing here gets no defaults.
constexpr EngineDefaults kTablePlusDefaults[] = {
    {"postgres", "postgres", "postgres"},
    {"mysql", "", "root"},
    {"clickhouse", "default", "default"},
    {"mongodb", "admin", ""},
    {"redis", "0", ""},
};

// A label from the table, else the registry's name for the engine, else the id itself.
std::string EngineLabelOf(const driver::Registry& engines, std::string_view id) {
  for (const auto& l : kWrittenLabels) {
    if (l.id == id) return std::string(l.label);
  }
  auto engine_spec = engines.Get(id);
  return engine_spec ? engine_spec->name : std::string(id);
}

// The text of key, when it holds text.
const std::string* TextOf(const OrderedJson& rec, std::string_view key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A missing or non-text key leaves out as it was, so the values set before survive.
void TakeText(const OrderedJson& rec, std::string_view key, std::string& out) {
  if (const auto* s = TextOf(rec, key)) out = *s;
}

// Only a JSON true counts; the text "true" or the number 1 read as false.
bool BoolOf(const OrderedJson& rec, std::string_view key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_boolean() && it->get<bool>();
}

// A JSON number as an integer, the fraction dropped and the value clamped to the int64 range
// first (a double outside it has no integer conversion); or text trimmed and read as a decimal
// integer. nullopt for anything else.
std::optional<int64_t> IntegerOf(const OrderedJson& rec, std::string_view key) {
  // Examples: 5433 and "5433" give 5433, " +22 " gives 22, -3.7 gives -3, 1e20 gives the int64
  // maximum, and "22x", null or true give nullopt.
  auto it = rec.find(key);
  if (it == rec.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // NaN is caught first because every comparison with it is false.
    if (std::isnan(d)) return std::nullopt;
    // 2^63 is exact as a double; values from it up, infinity included, clamp to the maximum, and
    // -2^63 itself still converts exactly.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit) return std::numeric_limits<int64_t>::max();
    if (d < -kLimit) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  if (it->is_string()) {
    std::string_view t = TrimSpace(it->get_ref<const std::string&>());
    // Removed here because from_chars does not accept a leading plus sign.
    if (t.starts_with('+')) t.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return v;
  }
  return std::nullopt;
}

// A missing or unreadable port gives 0, which the callers replace with a default.
int64_t PortOf(const OrderedJson& rec, std::string_view key) {
  return IntegerOf(rec, key).value_or(0);
}

// The engine of a record: its "Driver" label, overridden by the nested record's registered id.
std::string EngineOf(const driver::Registry& engines, const OrderedJson& rec,
                     const OrderedJson* nested) {
  // Empty when neither the label nor the nested driver names a registered engine, which the caller
  // treats as unsupported.
  std::string id;
  if (const auto* label = TextOf(rec, "Driver")) {
    for (const auto& l : kReadLabels) {
      if (l.label == *label && engines.Get(l.id)) id = l.id;
    }
  }
  if (nested) {
    if (const auto* own = TextOf(*nested, "driver"); own && engines.Get(*own)) id = *own;
  }
  return id;
}

// Whether an imported connection is a saved one again: the same in everything an archive carries
// (secrets, which saved flags tell, and key paths, which it never holds, aside).
bool SameSettings(driver::Connection saved, driver::Connection imported) {
  imported = ConnectionDefaults(std::move(imported));
  if (imported.color.empty()) imported.color = DefaultColor(imported.environment);
  for (driver::Connection* c : {&saved, &imported}) {
    c->id.clear();
    c->password.clear();
    c->saved_password = false;
    c->ssh.password.clear();
    c->ssh.saved_password = false;
    c->ssh.passphrase.clear();
    c->ssh.saved_passphrase = false;
    c->ssh.key_path.clear();
    // Both sides get port 22 for 0 or -1, the value ParseConnections gives them.
    if (c->ssh.port == 0 || c->ssh.port == -1) c->ssh.port = 22;  // as an import reads it
  }
  return saved == imported;
}

}  // namespace

// The nested record keeps settings the TablePlus fields lack, so a reimport restores them exactly
// instead of falling back to TablePlus defaults.
Json TablePlusRecord(const driver::Registry& engines, const driver::Connection& conn) {
  Json own = Json::object();
  own["version"] = 1;
  own["driver"] = conn.driver;
  own["ssl"] = conn.ssl;
  own["authDatabase"] = conn.auth_database;
  own["readOnly"] = conn.read_only;
  own["sshAuth"] = conn.ssh.auth;
  own["sshFingerprint"] = conn.ssh.fingerprint;
  own["serverName"] = conn.server_name;

  Json rec = Json::object();
  rec["Driver"] = EngineLabelOf(engines, conn.driver);
  rec["DatabaseType"] = "";
  rec["ConnectionName"] = conn.name;
  rec["DatabaseHost"] = conn.host;
  // Ports are written as text; IntegerOf reads them back from text or number.
  rec["DatabasePort"] = std::to_string(conn.port);
  rec["DatabaseName"] = conn.database;
  // Both fields carry the database, so the reader finds it as a name for server engines and as a
  // path for file engines.
  rec["DatabasePath"] = conn.database;
  rec["DatabaseUser"] = conn.username;
  rec["DatabasePassword"] = conn.password;
  rec["DatabasePasswordMode"] = 0;
  rec["Enviroment"] = conn.environment;
  rec["statusColor"] = conn.color;
  // Only "disable" gives 1; a reader without the nested record turns every other mode into
  // "require".
  rec["tLSMode"] = conn.ssl == "disable" ? 1 : 0;
  rec["isOverSSH"] = conn.ssh.enabled;
  rec["ServerAddress"] = conn.ssh.host;
  rec["ServerPort"] = std::to_string(conn.ssh.port);
  rec["ServerUser"] = conn.ssh.username;
  rec["ServerPassword"] = conn.ssh.password;
  rec["ServerPasswordMode"] = 0;
  // Both key and agent auth count as a private key, which makes the reader warn and pick agent
  // auth unless the nested sshAuth overrides it.
  rec["isUsePrivateKey"] = conn.ssh.auth == "key" || conn.ssh.auth == "agent";
  rec["TlsKeyPaths"] = Json::array({"", "", ""});
  rec["Tessary"] = std::move(own);
  return rec;
}

// Every element is checked to be an object before any is read, so one stray element fails the
// whole archive; the count limit is checked after the shape.
Result<ParsedConnections> ParseConnections(const driver::Registry& engines,
                                           std::string_view plain) {
  auto parsed = ParseJson(plain);
  auto not_records = [] { return Fail("archive does not contain TablePlus connection records"); };
  if (!parsed || !parsed->is_array()) return not_records();
  for (const auto& rec : *parsed) {
    if (!rec.is_object()) return not_records();
  }
  if (parsed->size() > kMaxArchiveRecords) return Fail("archive contains too many connections");

  ParsedConnections out;
  // 1-based, used in the warnings and in the error of a record that fails validation.
  int position = 0;
  for (const auto& rec : *parsed) {
    ++position;
    const OrderedJson* nested = nullptr;
    if (auto it = rec.find("Tessary"); it != rec.end() && it->is_object()) nested = &*it;

    std::string engine = EngineOf(engines, rec, nested);
    // An unsupported engine skips only that record, with a warning, and keeps its position count.
    if (engine.empty()) {
      const auto* label = TextOf(rec, "Driver");
      out.warnings.push_back(fmt::format("Connection {} uses unsupported driver {} and was skipped",
                                         position, QuoteString(label ? *label : "")));
      continue;
    }
    auto engine_spec = TRY(engines.Get(engine));
    const bool file = engine_spec.capabilities.local;

    // Starting values: TLS off and password SSH auth, raised below by tLSMode, a private key flag
    // or the nested record.
    driver::Connection c;
    c.driver = engine;
    c.ssl = "disable";
    c.ssh.auth = "password";
    TakeText(rec, "ConnectionName", c.name);
    TakeText(rec, "DatabaseHost", c.host);
    TakeText(rec, "DatabaseName", c.database);
    TakeText(rec, "DatabaseUser", c.username);
    TakeText(rec, "DatabasePassword", c.password);
    TakeText(rec, "Enviroment", c.environment);
    TakeText(rec, "statusColor", c.color);
    c.port = PortOf(rec, "DatabasePort");

    // Only records written by TablePlus for server engines get its defaults: a blank PostgreSQL
    // user becomes "postgres" and a blank host "localhost".
    if (!nested && !file) {
      for (const auto& d : kTablePlusDefaults) {
        if (d.id != engine) continue;
        if (TrimSpace(c.database).empty()) c.database = d.database;
        if (TrimSpace(c.username).empty()) c.username = d.username;
      }
      if (TrimSpace(c.host).empty()) c.host = "localhost";
    }

    // A missing or unreadable mode keeps "disable", and so does 1; any other integer, 0 included,
    // gives "require".
    if (auto mode = IntegerOf(rec, "tLSMode"); mode && *mode != 1) c.ssl = "require";

    if (file) {
      const auto* path = TextOf(rec, "DatabasePath");
      const auto* name = TextOf(rec, "DatabaseName");
      // The path wins unless it is empty, then the name, then an empty string.
      c.database = path && !path->empty() ? *path : name ? *name : std::string();
    } else if (c.database.empty() && engine == "redis") {
      c.database = "0";
    } else if (c.database.empty() && engine == "mongodb") {
      c.database = "admin";
    }

    // 0 or -1, also the result of a missing or unreadable port, take the engine's registered
    // default port.
    if (c.port == 0 || c.port == -1) c.port = engine_spec.default_port;

    c.ssh.enabled = BoolOf(rec, "isOverSSH");
    TakeText(rec, "ServerAddress", c.ssh.host);
    c.ssh.port = PortOf(rec, "ServerPort");
    if (c.ssh.port == 0 || c.ssh.port == -1) c.ssh.port = 22;
    TakeText(rec, "ServerUser", c.ssh.username);
    TakeText(rec, "ServerPassword", c.ssh.password);

    // The archive holds no key, so agent auth is chosen; a nested sshAuth read below overrides it.
    if (BoolOf(rec, "isUsePrivateKey")) {
      c.ssh.auth = "agent";
      out.warnings.push_back(c.name +
                             ": private keys are not included; choose a local SSH key or agent");
    }

    if (nested) {
      // A blank nested ssl keeps the mode derived from tLSMode.
      if (const auto* ssl = TextOf(*nested, "ssl"); ssl && !TrimSpace(*ssl).empty()) c.ssl = *ssl;
      TakeText(*nested, "authDatabase", c.auth_database);
      TakeText(*nested, "sshFingerprint", c.ssh.fingerprint);
      TakeText(*nested, "serverName", c.server_name);
      c.read_only = BoolOf(*nested, "readOnly");
      TakeText(*nested, "sshAuth", c.ssh.auth);
    } else {
      out.warnings.push_back(c.name +
                             ": verify TLS mode and authentication settings after importing from "
                             "TablePlus");
    }

    // An invalid color takes the environment's default.
    if (!ValidColor(c.color)) c.color = DefaultColor(c.environment);

    const auto* commands = TextOf(rec, "StartupCommands");
    const auto* script = TextOf(rec, "StartupBashScript");
    if (BoolOf(rec, "isUseSocket") || (commands && !commands->empty()) ||
        (script && !script->empty())) {
      out.warnings.push_back(c.name + ": socket paths and startup commands are not imported");
    }

    // One invalid connection fails the whole parse with its position, so no partial list is
    // returned.
    if (auto st = ValidateConnection(engines, c); !st) {
      return Fail(Error::Wrap(st.error(), fmt::format("connection {}", position)));
    }
    out.connections.push_back(std::move(c));
  }
  return out;
}

// The sample connection is skipped without a warning, so a selection of only it yields an empty
// archive.
Result<std::string> Service::ExportConnections(const ArchiveRequest& req) {
  if (req.ids.empty()) return Fail("select at least one connection");
  Json records = Json::array();
  for (const auto& id : req.ids) {
    if (id == kSampleId) continue;
    driver::Connection conn = TRY(Config(id));
    auto ctx = VaultContext(Context::Background());
    // Secrets come from the vault only when asked for and saved; the SSH password is stored under
    // the id with ":ssh" appended, and the passphrase is never exported.
    if (req.include_passwords && conn.saved_password) conn.password = TRY(vault_->Get(ctx, id));
    if (req.include_ssh_passwords && conn.ssh.saved_password) {
      conn.ssh.password = TRY(vault_->Get(ctx, id + ":ssh"));
    }
    conn.ssh.passphrase.clear();
    records.push_back(TablePlusRecord(engines_, conn));
  }
  std::string plain = WriteJson(records);
  auto container = EncryptConnections(plain, req.password);
  // The plain JSON is zeroed before the encryption result is checked, so it is wiped on failure
  // too.
  std::fill(plain.begin(), plain.end(), '\0');
  return Base64Encode(TRY(std::move(container)));
}

Result<ArchivePreview> Service::ImportConnections(const Context& ctx, const ArchiveRequest& req) {
  auto container = Base64Decode(req.data);
  if (!container) return Fail("invalid archive encoding");
  std::string plain = TRY(DecryptConnections(*container, req.password));
  auto parsed = ParseConnections(engines_, plain);
  // The plain text is zeroed before the parse result is checked, so it is wiped even when parsing
  // fails.
  std::fill(plain.begin(), plain.end(), '\0');
  ParsedConnections read = TRY(std::move(parsed));

  ArchivePreview out;
  out.warnings = std::move(read.warnings);
  // Importing an archive again adds nothing: a record that a saved connection (or an earlier
  // record) already holds is left out, and a warning names it.
  {
    std::vector<driver::Connection> known;
    {
      std::lock_guard lock(mu_);
      // A copy under the lock, so the comparisons run without holding it.
      known = connections_;
    }
    std::vector<driver::Connection> fresh;
    for (auto& c : read.connections) {
      // Duplicates are checked against saved connections and against earlier records of the same
      // archive, so a record twice in one archive is kept once.
      const auto same = [&](const driver::Connection& k) { return SameSettings(k, c); };
      if (std::any_of(known.begin(), known.end(), same) ||
          std::any_of(fresh.begin(), fresh.end(), same)) {
        out.warnings.push_back(c.name + ": already saved; it was not imported again");
        continue;
      }
      fresh.push_back(std::move(c));
    }
    read.connections = std::move(fresh);
  }
  // A preview reports whether each record carries passwords through the saved flags and clears the
  // secrets, so they leave only with a committed import.
  if (!req.commit) {
    for (auto& c : read.connections) {
      c.saved_password = !c.password.empty();
      c.ssh.saved_password = !c.ssh.password.empty();
      c.password.clear();
      c.ssh.password.clear();
      c.ssh.passphrase.clear();
      out.connections.push_back(std::move(c));
    }
    return out;
  }

  // The import runs to its end whatever the call has left; each save gets its own time.
  Context own = ctx.Detached();
  for (auto& c : read.connections) {
    auto saved = Save(own.WithTimeout(kImportSaveTimeout), std::move(c));
    if (!saved) {
      // Nothing of the import remains, whatever the keyring says: a keyring that refused this
      // save must not keep the earlier ones listed.
      std::vector<std::string> ids;
      // out.connections holds exactly the connections saved so far, so these ids undo the whole
      // import before the save's error is returned.
      for (const auto& done : out.connections) ids.push_back(done.id);
      if (!ids.empty()) {
        (void)Unsave(own.WithTimeout(kImportSaveTimeout), ids,
                     UnsaveOrder::kRecordsFirst);  // the save's error is the answer
      }
      return Fail(saved.error());
    }
    out.connections.push_back(std::move(*saved));
  }
  return out;
}

}  // namespace tessary::database
