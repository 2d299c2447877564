// The MariaDB test server of the benchmarks (TESSARY_TEST_MYSQL_* from tests/servers/mariadb.sh):
// bare libmariadb connections to it; a failure ends the run.
#pragma once

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_session.h"
#include "internal/driver/driver.h"

namespace tessary::bench {

// With tls, the connection must be encrypted (the test server's certificate is not checked).
inline MYSQL* MysqlConnect(const char* database = nullptr, bool tls = false) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (tls) {
    my_bool enforce = 1, verify = 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  if (!mysql_real_connect(m, Env("TESSARY_TEST_MYSQL_HOST").c_str(),
                          Env("TESSARY_TEST_MYSQL_USER").c_str(),
                          Env("TESSARY_TEST_MYSQL_PASSWORD").c_str(), database,
                          static_cast<unsigned>(std::atoi(Env("TESSARY_TEST_MYSQL_PORT").c_str())),
                          nullptr, CLIENT_FOUND_ROWS)) {
    fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

inline void MysqlRun(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size())) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), mysql_error(m));
    std::exit(1);
  }
}

// The engine's connection to the server, working in database.
inline driver::Connection MysqlConnection(const std::string& database) {
  return ServerConnection("mysql", "MYSQL", database);
}

}  // namespace tessary::bench
