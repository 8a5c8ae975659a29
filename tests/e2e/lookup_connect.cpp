// The lookup's connection through the loaded library: an unknown id never
// reaches the database, a server that cannot be reached leaves nothing
// behind, and the next call connects once it can; a server that accepts and
// never answers fails the lookup after the connect time-out, while the other
// exports answer at once. The library keeps its database for the life of
// the process, so this runs in a process of its own.
#include <chrono>
#include <future>

#include "host.h"
#include "lookup_database.h"
#include "os.h"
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

// A server on loopback that accepts connections and never says a word (on
// the simulator's sockets, which work alike on every system).
class SilentServer {
 public:
  SilentServer() {
    std::string error;
    listener_ = nvsim::os::ListenOnLoopback(port_, &error);
    if (listener_ == nvsim::os::kNoSocket) ADD_FAILURE() << "cannot listen on loopback: " << error;
  }
  ~SilentServer() {
    for (nvsim::os::Socket client : clients_)
      nvsim::os::Close(client);
    nvsim::os::Close(listener_);
  }
  uint16_t Port() const { return port_; }
  // Accepts one connection within the time; false when none came.
  bool Accept(int milliseconds) {
    std::vector<nvsim::os::PollItem> waiting{{listener_}};
    nvsim::os::Poll(waiting, milliseconds);
    if (!waiting[0].readable) return false;
    const nvsim::os::Socket client = nvsim::os::Accept(listener_);
    if (client == nvsim::os::kNoSocket) return false;
    clients_.push_back(client);
    return true;
  }

 private:
  nvsim::os::Socket listener_ = nvsim::os::kNoSocket;
  uint16_t port_ = 0;
  std::vector<nvsim::os::Socket> clients_;
};

// Runs first: the library must not have connected yet in this process.
TEST_F(LookupConnection, SilentServerFailsAfterTheConnectTimeoutAndHoldsUpNoOtherExport) {
  using Clock = std::chrono::steady_clock;
  const Words words = {0x00A22001, 0x00A22002, 0x00A22003};
  nvsim::InstrumentConfig config = Instrument("lk-silent", "NV2-L00022", words);
  config.strings.push_back({0x203, {}});
  Add(config);
  const auto ids = List();
  ASSERT_EQ(ids.size(), 1u);
  const uint32_t id = ids[0];

  SilentServer server;
  const std::string url =
      "https://mysql:nopassword12345@127.0.0.1:" + std::to_string(server.Port());
  platform::SetEnvironment("NVDEVICES_DATABASE_URL", url.c_str());
  platform::SetEnvironment("NVDEVICES_DATABASE_SCHEMA", server_.name.c_str());
  const auto started = Clock::now();
  std::future<uint32_t> lookup = std::async(std::launch::async, [id] {
    uint8_t test = 0, calibration = 0;
    uint32_t programmed = 0, calibrated = 0;
    return Library().getDeviceDatabaseInfo(id, &test, &calibration, &programmed, &calibrated);
  });
  ASSERT_TRUE(server.Accept(10000)) << "the lookup never connected";

  // While the lookup waits for the greeting, the serial number answers at
  // once (the library's connect time-out is 5 s).
  auto serial =
      std::async(std::launch::async, [id] { return Library().getDeviceSerial(id, nullptr); });
  ASSERT_EQ(serial.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "GetDeviceSerial waited for the database";
  EXPECT_EQ(serial.get(), 11u);
  EXPECT_NE(lookup.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The lookup gives up after the connect time-out: well within 20 s.
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "no connect time-out";
  EXPECT_EQ(lookup.get(), NVD_DB_NO_CONNECTION);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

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
