// The manufacturing-record lookup behind GetDeviceDatabaseInfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Looks up the record of registry device `id`; the result codes and outputs
// are those of GetDeviceDatabaseInfo (include/nvdevices/NVDevices.h). Takes
// the export lock itself, only to read the device (its identity, then its
// calibration block), never while it waits for the database; the database
// work runs under a lock of its own.
uint32_t LookUpManufacturingRecord(uint32_t id, uint8_t* testFlag, uint8_t* calibrationFlag,
                                   uint32_t* programmingDate, uint32_t* calibrationDate);

// The environment variables that replace the built-in connection: the
// address ("https://user:password@host:port") and the schema name.
inline constexpr const char* kDatabaseUrlVariable = "NVDEVICES_DATABASE_URL";
inline constexpr const char* kDatabaseSchemaVariable = "NVDEVICES_DATABASE_SCHEMA";

// The connection the lookup uses now: the environment's values where they
// are set and not empty, else the built-in ones.
std::string ManufacturingDatabaseUrl();
std::string ManufacturingDatabaseSchema();

// The pieces of the lookup, on their own.
//
// An OLE automation date as seconds since 1970-01-01 00:00:00 UTC (the date
// taken as UTC, whole seconds): 0.0 and dates that do not convert or lie
// before 1970 give 0; dates past the 32-bit range give 0xFFFFFFFF.
uint32_t OleDateToUnixSeconds(double oleDate);
// The test flag of a TestResults text: true when the text begins with "[",
// holds at least one section, and the last section by name has an empty
// (or no) "T" item.
bool TestResultsPassed(const char* text);
// The calibration flag: the stored value has S >= 8 bytes, the block read
// from the instrument has S - 4 bytes, and bytes 4 .. S - 5 of both agree.
bool CalibrationMatches(const unsigned char* stored, size_t storedSize, const unsigned char* block,
                        size_t blockSize);
