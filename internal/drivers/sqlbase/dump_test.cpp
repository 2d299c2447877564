// The dump-tool backup: tool lookup, the arguments and option file each tool gets, and what a
// failing tool's message shows. The real tools against real servers are the service's tests.
#include "internal/drivers/sqlbase/dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"

namespace tessary::sqlbase {
namespace {

namespace fs = std::filesystem;

// A fresh folder made by mkdtemp under the system temp folder and removed with all its contents
// when the object goes out of scope. Script writes a shell script into it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessary-dump-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer tmpl.data()
    // gives. The pointer it returns names the created folder.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string Script(const std::string& name, const std::string& body) const {
    auto file = path / name;
    // The temporary ofstream is closed at the end of this statement, so the script is fully
    // written before its permissions change.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    // Owner read, write and execute, so the script can be run as a child process.
    fs::permissions(file, fs::perms::owner_all);
    return file.string();
  }
};

// Collects everything written into one string for comparison with what the tool printed; each
// Write appends and never fails.
struct StringOut final : driver::ByteWriter {
  std::string data;
  Status Write(std::string_view d) override {
    data.append(d);
    return {};
  }
};

TEST(FindTool, SearchPathThenFallbackFolders) {
  TempDir on_path, fallback, empty;
  fallback.Script("pg_dump", "exit 0\n");
  // The search path is "empty:on_path", joined with ':' like $PATH. The fallback list starts with
  // a folder that does not exist, which lookup has to pass over.
  ToolSearch where{empty.path.string() + ":" + on_path.path.string(),
                   {(empty.path / "none").string(), fallback.path.string()}};
  // Not on the search path: the first fallback folder that has it.
  EXPECT_EQ(FindTool(where, "pg_dump", "postgres").value(), (fallback.path / "pg_dump").string());
  // On the search path: that one wins.
  on_path.Script("pg_dump", "exit 0\n");
  // Once on_path has its own script, the search path wins, although the fallback copy is still
  // there.
  EXPECT_EQ(FindTool(where, "pg_dump", "postgres").value(), (on_path.path / "pg_dump").string());
  // A tool found nowhere gives an error naming the tool and the engine that were passed in.
  auto missing = FindTool(where, "mysqldump", "mysql");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "install mysqldump to create a complete mysql backup");
}

TEST(PgDumpArguments, AddressHostAndTLS) {
  struct Case {
    std::string host, server_name, ssl;
    std::string want;
  };
  const Case cases[] = {
      {"db.local", "", "disable", "postgresql://us%20er@db.local:5432/my%2Fdb?sslmode=disable"},
      // Without certificate checks the server name plays no part.
      {"127.0.0.1", "db.example.com", "require",
       "postgresql://us%20er@127.0.0.1:5432/my%2Fdb?sslmode=require"},
      {"db.example.com", "db.example.com", "verify-full",
       "postgresql://us%20er@db.example.com:5432/my%2Fdb?sslmode=verify-full"},
      // Through a tunnel: certificates checked against the engine's name, dialled at the tunnel.
      {"127.0.0.1", "db.example.com", "verify-full",
       "postgresql://us%20er@db.example.com:5432/my%2Fdb?hostaddr=127.0.0.1&sslmode=verify-full"},
      // pg_dump takes only a numeric hostaddr: a named host is dialled as it is.
      {"gateway.local", "db.example.com", "verify-full",
       "postgresql://us%20er@gateway.local:5432/my%2Fdb?sslmode=verify-full"},
      {"::1", "", "disable", "postgresql://us%20er@[::1]:5432/my%2Fdb?sslmode=disable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.server_name + " " + c.ssl);
    driver::Connection conn;
    conn.driver = "postgres";
    conn.host = c.host;
    conn.server_name = c.server_name;
    conn.ssl = c.ssl;
    conn.port = 5432;
    conn.username = "us er";
    conn.database = "my/db";
    conn.password = "s3cret";
    // The user "us er" and database "my/db" are percent-encoded as us%20er and my%2Fdb. The
    // password never appears in the arguments, only in the environment entry.
    auto inv = PgDumpArguments(conn);
    EXPECT_EQ(inv.args,
              (std::vector<std::string>{"--format=plain", "--no-password", "--dbname=" + c.want}));
    EXPECT_EQ(inv.password_env, "PGPASSWORD=s3cret");
  }
}

TEST(MysqlOptionText, EscapesValuesAndWritesTheFlavoursTLSKeys) {
  driver::Connection conn;
  conn.driver = "mysql";
  conn.username = "root";
  // The password holds a quote, a backslash, a newline and a carriage return, which the expected
  // head shows escaped as \", \\, \n and \r inside the double quotes.
  conn.password = "a\"b\\c\nd\re";
  conn.host = "127.0.0.1";
  conn.port = 3307;
  const std::string head =
      "[client]\nuser=\"root\"\npassword=\"a\\\"b\\\\c\\nd\\re\"\nhost=\"127.0.0.1\"\nport=3307\n"
      "protocol=TCP\n";
  struct Case {
    std::string ssl;
    bool mariadb;
    std::string tail;
  };
  // The MySQL flavour writes an ssl-mode value and an empty value for an unknown mode. The MariaDB
  // flavour uses skip-ssl, ssl and ssl-verify-server-cert instead, and writes nothing for an
  // unknown mode.
  const Case cases[] = {
      {"disable", false, "ssl-mode=DISABLED\n"},
      {"require", false, "ssl-mode=REQUIRED\n"},
      {"verify-full", false, "ssl-mode=VERIFY_IDENTITY\n"},
      {"other", false, "ssl-mode=\n"},
      {"disable", true, "skip-ssl\n"},
      {"require", true, "ssl\n"},
      {"verify-full", true, "ssl\nssl-verify-server-cert\n"},
      {"other", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssl + (c.mariadb ? " mariadb" : " mysql"));
    conn.ssl = c.ssl;
    EXPECT_EQ(MysqlOptionText(conn, c.mariadb), head + c.tail);
  }
}

TEST(RedactedErrorOutput, RedactsThenCuts) {
  EXPECT_EQ(RedactedErrorOutput("login pw1 failed for pw1", "pw1"),
            "login [redacted] failed for [redacted]");
  EXPECT_EQ(RedactedErrorOutput("nothing to hide", ""), "nothing to hide");
  // 5000 bytes with no password in them are simply cut to 1200.
  EXPECT_EQ(RedactedErrorOutput(std::string(5000, 'x'), "pw").size(), 1200u);
  // However long the password, the kept output is enough for 1200 bytes after redaction, and a
  // password cut off at the end of it never shows.
  for (std::size_t size : {1, 9, 10, 11, 64, 300}) {
    SCOPED_TRACE(size);
    std::string password(size, 'p');
    // The password is p's ending in 'q', so any cut-off copy at the end would leave p's in the
    // result, while "[redacted]" holds no 'p'.
    password.back() = 'q';
    std::string output;
    while (output.size() < 10 * ErrorOutputLimit(size)) output += password;
    std::string kept = output.substr(0, ErrorOutputLimit(size));
    std::string shown = RedactedErrorOutput(kept, password);
    EXPECT_EQ(shown.size(), 1200u);
    EXPECT_EQ(shown.find('p'), std::string::npos);
  }
}

TEST(BackupCommand, FailingToolShowsItsOutputWithoutThePassword) {
  TempDir tools;
  // Repeats the password it was given on its error output, 5000 bytes and more, and fails.
  tools.Script("pg_dump",
               "printf 'partial dump'\n"
               "i=0; while [ $i -lt 400 ]; do printf 'bad %s ' \"$PGPASSWORD\" >&2; "
               "i=$((i+1)); done\nexit 2\n");
  driver::Connection conn;
  conn.driver = "postgres";
  conn.host = "127.0.0.1";
  conn.port = 5432;
  conn.username = "u";
  conn.database = "d";
  conn.password = "hunter22";
  StringOut out;
  // The temp folder is the whole search path and there are no fallback folders.
  auto st = BackupCommand(Context::Background(), out, conn, {tools.path.string(), {}});
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  EXPECT_TRUE(msg.starts_with("pg_dump failed: exit status 2: bad [redacted] bad [redacted]"))
      << msg;
  EXPECT_EQ(msg.find("hunter22"), std::string::npos);
  // Redacted, each repeat is "bad [redacted] " (15 bytes), 6000 bytes in all, cut to 1200 after
  // the prefix.
  EXPECT_EQ(msg.size(), std::string("pg_dump failed: exit status 2: ").size() + 1200);
  // What the tool wrote to standard output before failing still reached the writer.
  EXPECT_EQ(out.data, "partial dump");
}

TEST(BackupCommand, MysqldumpReadsAnOwnerOnlyOptionFileThatIsGoneAfterwards) {
  TempDir tools;
  // Reports its arguments, the option file's mode and text, then succeeds or fails on demand.
  tools.Script("mysqldump",
               "[ \"$1\" = --version ] && { echo 'mysqldump  Ver 8.0.36 for Linux'; exit 0; }\n"
               "file=${1#--defaults-extra-file=}\n"
               "echo \"$file\" > " +
                   (tools.path / "file").string() +
                   "\n"
                   "stat -c %a \"$file\"; cat \"$file\"; shift; echo \"$@\"\n"
                   "[ \"$TESSARY_DUMP_FAIL\" = 1 ] && exit 1\nexit 0\n");
  driver::Connection conn;
  conn.driver = "mysql";
  conn.host = "127.0.0.1";
  conn.port = 3306;
  conn.username = "u";
  conn.password = "p\"w";
  // A database name that looks like a flag; the expected arguments put it after "--".
  conn.database = "--all-databases";
  conn.ssl = "require";
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    ::setenv("TESSARY_DUMP_FAIL", fail ? "1" : "0", 1);
    StringOut out;
    auto st = BackupCommand(Context::Background(), out, conn, {tools.path.string(), {}});
    EXPECT_EQ(bool(st), !fail);
    // The output is the same on both passes: mode 600, the option text, then the arguments after
    // the option file.
    EXPECT_EQ(out.data, "600\n" + MysqlOptionText(conn, false) +
                            "--lock-all-tables --quick --routines --events --triggers "
                            "--hex-blob --databases -- --all-databases\n");
    auto file = ReadFile(tools.path / "file");
    ASSERT_TRUE(file);
    // Drops the newline that echo added after the path.
    std::string path = file->substr(0, file->size() - 1);
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("tessary-mysql-")) << path;
    // The option file is gone after both success and failure.
    EXPECT_FALSE(fs::exists(path));
  }
  ::unsetenv("TESSARY_DUMP_FAIL");
}

}  // namespace
}  // namespace tessary::sqlbase
