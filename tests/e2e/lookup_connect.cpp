// The lookup's connection through the loaded library: an unknown id never
// reaches the database, a server that cannot be reached leaves nothing
// behind, and the next call connects once it can. The library keeps its
// database for the life of the process, so this runs in a process of its
// own.
#include "host.h"
#include "lookup_database.h"
#include "platform/system.h"

namespace e2e {
namespace {

using lookuptest::Row;
using lookuptest::Words;

class LookupConnection : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (HasFatalFailure()) return;
    LOOKUP_REQUIRE_SERVER(server_);
  }
  lookuptest::Server server_;
};

// The database layer reports a failed connect on the standard output.
constexpr const char* kConnectFailure = "Can't open database";

TEST_F(LookupConnection, UnreachableServerThenReachable) {
  lookuptest::Table table(server_);
  const Words words = {0x00A21001, 0x00A21002, 0x00A21003};
  Row row;
  row.hardwareId = words;
  row.serial = "NV2-L00021";
  row.programmed = "2024-02-29 00:00:01";
  ASSERT_TRUE(table.Put(row));
  nvsim::InstrumentConfig config = Instrument("lk-conn", "NV2-L00021", words);
  config.strings.push_back({0x203, {}});
  Add(config);
  const auto ids = List();
  ASSERT_EQ(ids.size(), 1u);

  // Nothing listens on port 1 of the loopback interface.
  platform::SetEnvironment("NVDEVICES_DATABASE_URL", "https://mysql:nopassword12345@127.0.0.1:1");
  platform::SetEnvironment("NVDEVICES_DATABASE_SCHEMA", server_.name.c_str());
  uint8_t test = 0x7F, calibration = 0x7F;
  uint32_t programmed = 0x7F7F7F7F, calibrated = 0x7F7F7F7F;

  // An id that was never issued: answered before any connect is tried.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      Library().getDeviceDatabaseInfo(ids[0] + 1, &test, &calibration, &programmed, &calibrated),
      NVD_DB_NO_DEVICE);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find(kConnectFailure), std::string::npos);

  for (int attempt = 0; attempt < 2; ++attempt) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(
        Library().getDeviceDatabaseInfo(ids[0], &test, &calibration, &programmed, &calibrated),
        NVD_DB_NO_CONNECTION);
    std::fflush(stdout);
    // Each call tries again: no half-made database is kept.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(kConnectFailure), std::string::npos)
        << "attempt " << attempt;
    EXPECT_EQ(test, 0x7F);
    EXPECT_EQ(calibration, 0x7F);
    EXPECT_EQ(programmed, 0x7F7F7F7Fu);
    EXPECT_EQ(calibrated, 0x7F7F7F7Fu);
  }

  // The server can be reached now.
  lookuptest::UseServer(server_);
  EXPECT_EQ(Library().getDeviceDatabaseInfo(ids[0], &test, &calibration, &programmed, &calibrated),
            NVD_DB_OK);
  EXPECT_EQ(programmed, lookuptest::UnixSeconds(2024, 2, 29, 0, 0, 1));
  EXPECT_EQ(calibrated, 0u);
}

}  // namespace
}  // namespace e2e
