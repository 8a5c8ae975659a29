// The manufacturing table of the private test server (scripts/testdb), as
// the lookup tests fill it: rows put in by hardware identifier and removed
// again when the test ends. It talks to the server through its own plain
// client connections, one per statement, so that nothing of it depends on
// the library's database layer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lookuptest {

// The server of scripts/testdb, from the NVD_TEST_DB_* variables that
// scripts/test exports.
struct Server {
  std::string host;
  uint32_t port = 0;
  std::string user;
  std::string password;
  std::string name;
};
// False when the variables are not set.
bool FindServer(Server& server);
bool RunningUnderCI();

// In a test body: the server, or a skip (a failure under CI=true).
#define LOOKUP_REQUIRE_SERVER(server)                                                 \
  do {                                                                                \
    if (!::lookuptest::FindServer(server)) {                                          \
      if (::lookuptest::RunningUnderCI())                                             \
        FAIL() << "no test database server (NVD_TEST_DB_* unset)";                    \
      GTEST_SKIP() << "no test database server: run scripts/testdb start and export " \
                      "the output of scripts/testdb env (scripts/test does both)";    \
    }                                                                                 \
  } while (0)

// The library's connection to that server: "https://user:password@host:port".
std::string DatabaseUrl(const Server& server);
// Points the library at the server (NVDEVICES_DATABASE_URL and
// NVDEVICES_DATABASE_SCHEMA); the library reads them when it connects.
void UseServer(const Server& server);

using Words = std::array<uint32_t, 3>;
using Bytes = std::vector<uint8_t>;

// One Norvane row. Absent values are NULL; dates are server DATETIME text
// ("2024-05-06 07:08:09").
struct Row {
  Words hardwareId{};
  std::string serial;
  std::optional<std::string> programmed;
  std::optional<std::string> calibrated;
  std::optional<std::string> testResults;
  std::optional<Bytes> calibration;
};

class Table {
 public:
  explicit Table(const Server& server) : server_(server) {}
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Runs one statement; a failure is a test failure (false).
  bool Exec(const std::string& sql);
  // Replaces every row of the row's hardware identifier with this one.
  bool Put(const Row& row);
  // Changes one column of the rows of a hardware identifier.
  bool SetTestResults(const Words& hardwareId, const std::optional<std::string>& text);
  bool SetCalibration(const Words& hardwareId, const std::optional<Bytes>& data);
  // Removes the rows of a hardware identifier.
  bool Remove(const Words& hardwareId);

  // "HWIdLow=%d and HWIdMid=%d and HWIdHigh=%d" with the words as signed
  // numbers, as the table holds them.
  static std::string Condition(const Words& hardwareId);

 private:
  std::string Quoted(const std::optional<std::string>& text) const;
  static std::string Hex(const std::optional<Bytes>& data);

  Server server_;
  std::vector<Words> put_;
};

// Seconds since 1970-01-01 00:00:00 UTC of a date and time.
uint32_t UnixSeconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace lookuptest
