// Backups through the engines' own dump tools (mysqldump, pg_dump), run as child processes whose
// plain SQL output is streamed into the backup's writer. The password never reaches the command
// line: pg_dump reads it from PGPASSWORD, mysqldump from an owner-only option file that lives
// only while the tool runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/records.h"
#include "internal/driver/session.h"

namespace tessary::sqlbase {

// Runs "mysqldump" for a "mysql" connection and "pg_dump" for any other, writing its output to
// out. Fails with "install <tool> to create a complete <driver> backup" when the tool is nowhere,
// and with "<tool> failed: <run error>: <error output>" (password redacted, 1200 bytes at most).
Status BackupCommand(const Context& ctx, driver::ByteWriter& out, const driver::Connection& conn);

// Where tools are looked for: the folders of search_path (as $PATH), then the fallback folders.
struct ToolSearch {
  std::string search_path;
  std::vector<std::string> fallback_dirs;
  // $PATH and the folders where package managers outside the system put client tools.
  static ToolSearch Default();
};
// BackupCommand with the tools looked for where given.
Status BackupCommand(const Context& ctx, driver::ByteWriter& out, const driver::Connection& conn,
                     const ToolSearch& where);
tessary::Result<std::string> FindTool(const ToolSearch& where, std::string_view tool,
                                      std::string_view engine);

// The pg_dump arguments and the environment it adds ("PGPASSWORD=...").
struct PgDumpInvocation {
  std::vector<std::string> args;
  std::string password_env;
};
PgDumpInvocation PgDumpArguments(const driver::Connection& conn);

// The text of mysqldump's option file for the connection, in the keys of the tool's flavour.
std::string MysqlOptionText(const driver::Connection& conn, bool mariadb);
// The mysqldump arguments after the option file.
std::vector<std::string> MysqlDumpArguments(const std::string& option_file,
                                            const driver::Connection& conn);

// The tool's error output as the failure message shows it: every occurrence of the password
// replaced by "[redacted]", then cut to its first 1200 bytes.
std::string RedactedErrorOutput(std::string_view output, std::string_view password);
// How much error output to keep so that 1200 bytes remain after redaction, and a password cut
// off at the end of the kept part falls beyond them.
std::size_t ErrorOutputLimit(std::size_t password_size);

}  // namespace tessary::sqlbase
