// nvdevices: lists the attached Norvane instruments through the NVDevices
// library, loaded at run time exactly as a host program loads it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "listing.h"

namespace {

std::atomic<bool> g_stop{false};

void OnStopSignal(int) {
  g_stop = true;
}

void PrintHelp() {
  std::printf(
      "Usage: nvdevices [--json] [--no-records] [--watch [--interval MS] [--iterations N]]\n"
      "                 [--library PATH]\n"
      "\n"
      "Lists the Norvane instruments attached to this machine: for each one its\n"
      "id, serial number and 12-byte hardware identifier (as text and as the bytes\n"
      "GetDeviceMCUId returns), then its manufacturing record (GetDeviceDatabaseInfo):\n"
      "the result code and its meaning, the home-programming and calibration dates\n"
      "(UTC), whether the stored test results passed and whether the stored\n"
      "calibration data match the instrument's calibration block.\n"
      "\n"
      "Options:\n"
      "  --json            print the list as JSON (with --watch: one JSON object per line)\n"
      "  --no-records      do not look up the manufacturing records\n"
      "  --watch           list again every second and show instruments arriving (+)\n"
      "                    and leaving (-), without records; stop with Ctrl-C\n"
      "  --interval MS     time between two listings with --watch (default 1000)\n"
      "  --iterations N    stop --watch after N further listings (default: never)\n"
      "  --library PATH    the library to load (default $NVDEVICES_LIBRARY, else the\n"
      "                    library built beside this tool, else %s from the\n"
      "                    system's library path)\n"
      "  --help            this text\n"
      "\n"
      "Environment: NVDEVICES_DEVICE_ROOT chooses the device root on Linux (default\n"
      "/tmp/nvdevices), where nvsim serves simulated instruments.\n"
      "NVDEVICES_DATABASE_URL (https://user:password@host:port) and\n"
      "NVDEVICES_DATABASE_SCHEMA replace the library's built-in manufacturing\n"
      "database. The database layer's messages go to the standard error.\n"
      "\n"
      "Exit status: 0 success, 1 wrong usage, 2 the library cannot be loaded or\n"
      "misbehaves.\n",
#if defined(_WIN32)
      "NVDevices.dll"
#else
      "libNVDevices.so"
#endif
  );
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  char text[32] = "";
  std::strftime(text, sizeof(text), "%H:%M:%S", std::localtime(&now));
  return text;
}

bool ParseNumber(const char* text, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return end != text && *end == '\0';
}

int List(const nvdevices::Library& library, bool json, bool records) {
  std::vector<nvdevices::Instrument> instruments;
  std::string error;
  if (!nvdevices::ReadInstruments(library, instruments, error)) {
    std::fprintf(stderr, "nvdevices: %s\n", error.c_str());
    return 2;
  }
  if (records) nvdevices::ReadRecords(library, instruments);
  std::fputs(
      (json ? nvdevices::FormatJson(instruments) : nvdevices::FormatTable(instruments)).c_str(),
      stdout);
  return 0;
}

int Watch(const nvdevices::Library& library, bool json, unsigned long intervalMs,
          unsigned long iterations) {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::vector<nvdevices::Instrument> current;
  std::string error;
  if (!nvdevices::ReadInstruments(library, current, error)) {
    std::fprintf(stderr, "nvdevices: %s\n", error.c_str());
    return 2;
  }
  if (json) {
    std::printf("{\"event\": \"listed\", \"time\": \"%s\", \"instruments\": [", Now().c_str());
    for (size_t i = 0; i < current.size(); ++i)
      std::printf("%s%s", i == 0 ? "" : ", ", nvdevices::InstrumentJson(current[i]).c_str());
    std::printf("]}\n");
  } else {
    std::printf("Watching for instruments every %lu ms; stop with Ctrl-C.\n%s", intervalMs,
                nvdevices::FormatTable(current).c_str());
  }
  std::fflush(stdout);

  for (unsigned long done = 0; !g_stop && (iterations == 0 || done < iterations); ++done) {
    // Sleep in short slices so that Ctrl-C ends the tool promptly.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
    while (!g_stop && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min<unsigned long>(intervalMs, 50)));
    if (g_stop) break;

    std::vector<nvdevices::Instrument> next;
    if (!nvdevices::ReadInstruments(library, next, error)) {
      std::fprintf(stderr, "nvdevices: %s\n", error.c_str());
      return 2;
    }
    std::vector<nvdevices::Instrument> arrived, left;
    nvdevices::Compare(current, next, arrived, left);
    const std::string time = Now();
    for (const auto& instrument : left) {
      if (json)
        std::printf("{\"event\": \"left\", \"time\": \"%s\", \"instrument\": %s}\n", time.c_str(),
                    nvdevices::InstrumentJson(instrument).c_str());
      else
        std::printf("[%s] - %s\n", time.c_str(), nvdevices::FormatLine(instrument).c_str());
    }
    for (const auto& instrument : arrived) {
      if (json)
        std::printf("{\"event\": \"arrived\", \"time\": \"%s\", \"instrument\": %s}\n",
                    time.c_str(), nvdevices::InstrumentJson(instrument).c_str());
      else
        std::printf("[%s] + %s\n", time.c_str(), nvdevices::FormatLine(instrument).c_str());
    }
    std::fflush(stdout);
    current = std::move(next);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool watch = false;
  bool records = true;
  unsigned long intervalMs = 1000;
  unsigned long iterations = 0;
  std::string libraryPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "nvdevices: %s needs a value\n", arg.c_str());
        std::exit(1);
      }
      return argv[++i];
    };
    if (arg == "--json") {
      json = true;
    } else if (arg == "--no-records") {
      records = false;
    } else if (arg == "--watch") {
      watch = true;
    } else if (arg == "--interval") {
      if (!ParseNumber(value(), intervalMs) || intervalMs == 0) {
        std::fprintf(stderr, "nvdevices: --interval needs a positive number of milliseconds\n");
        return 1;
      }
    } else if (arg == "--iterations") {
      if (!ParseNumber(value(), iterations)) {
        std::fprintf(stderr, "nvdevices: --iterations needs a number\n");
        return 1;
      }
    } else if (arg == "--library") {
      libraryPath = value();
    } else if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    } else {
      std::fprintf(stderr, "nvdevices: unknown option %s (see --help)\n", arg.c_str());
      return 1;
    }
  }

  nvdevices::Library library;
  std::string error;
  if (!library.Load(nvdevices::LibraryCandidates(libraryPath), error)) {
    std::fprintf(stderr,
                 "nvdevices: cannot load the NVDevices library. Tried:\n%s"
                 "Give its path with --library PATH or NVDEVICES_LIBRARY.\n",
                 error.c_str());
    return 2;
  }
  return watch ? Watch(library, json, intervalMs, iterations) : List(library, json, records);
}
