/*
 * NVDevices — access to the Norvane measuring instruments attached over USB.
 *
 * The library exports four functions with plain C names. Each returns an
 * unsigned 32-bit value and reports failure only through that value; none
 * throws, none shows a window, none keeps a pointer the caller passed in.
 *
 * Threads: the functions may be called from any thread. Every call holds one
 * process-wide lock while it works on the list, so calls from several threads
 * are carried out one after the other and each sees a consistent list.
 * GetDeviceDatabaseInfo holds it only while it reads the instrument, never
 * while it waits for the database: the other functions answer meanwhile
 * (lookups wait for one another). A call that opens new instruments
 * (GetDeviceList) can take seconds, a lookup up to the database time-outs
 * (5 s to connect, 10 s for a reply); the others are quick but wait for a
 * running call that holds the lock.
 *
 * Device ids are issued 1, 2, 3 ... by GetDeviceList for the life of the
 * process and are never reused: an instrument that is unplugged and found
 * again gets a new, higher id. An id of an instrument that has gone is simply
 * unknown to the other functions (they return 0, or 1 for
 * GetDeviceDatabaseInfo).
 *
 * Nothing needs to be initialised or released: the library sets itself up
 * when it is loaded and closes every instrument when it is unloaded.
 *
 * On Linux the instruments are found under the driver stand-in's device root,
 * $NVDEVICES_DEVICE_ROOT (default /tmp/nvdevices); it is read at every
 * GetDeviceList.
 *
 * The manufacturing database: GetDeviceDatabaseInfo connects to the server
 * and schema built into the library (user "mysql", port 3306; the host,
 * password and schema are given when the library is built). Two environment
 * variables replace them, for deployments and tests:
 *   NVDEVICES_DATABASE_URL     the server as "https://user:password@host:port"
 *                              (characters such as "@", ":" or "/" in the
 *                              password written as %XX escapes);
 *   NVDEVICES_DATABASE_SCHEMA  the schema (database) name.
 * They are read when the library connects: at the first
 * GetDeviceDatabaseInfo call of the process, and again at every call until
 * a connection has been made. A connection once made is kept for the life
 * of the process; every other thread that looks up makes its own connection
 * to the same server and schema, closed after the thread has ended.
 */
#ifndef NVDEVICES_NVDEVICES_H
#define NVDEVICES_NVDEVICES_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(NVDEVICES_BUILDING)
#define NVD_API __declspec(dllexport)
#else
#define NVD_API __declspec(dllimport)
#endif
#define NVD_CALL __stdcall
#else
#define NVD_API __attribute__((visibility("default")))
#define NVD_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Brings the list of attached instruments up to date and returns how many
 * there are. Instruments that failed since the last call are dropped,
 * unplugged ones are forgotten and newly attached ones are opened and
 * identified (this takes a fraction of a second per new instrument; the
 * call returns at once when nothing is new).
 *
 * ids: null, or an array with room for at least as many ids as THIS call
 *      returns; the ids are written to ids[0], ids[1] ... in list order.
 *      No size is passed, so the function cannot know how large the array
 *      is: call once with null to learn the count, then again with an array
 *      of that size plus room for instruments that may arrive in between
 *      (for example the count plus 16), and use only as many entries as the
 *      second call returns. The function never writes more ids than it
 *      returns.
 */
NVD_API uint32_t NVD_CALL GetDeviceList(uint32_t* ids);

/*
 * Serial-number string of instrument `id`.
 * Returns 0 when the id is unknown or the instrument has no serial number;
 * otherwise the string's length plus 1. When buffer is not null the string
 * and its terminating NUL are copied into it first: call with null to learn
 * the size. The string does not change while the instrument stays listed.
 */
NVD_API uint32_t NVD_CALL GetDeviceSerial(uint32_t id, char* buffer);

/*
 * 12-byte hardware identifier of instrument `id`: the words low, middle and
 * high, each as 4 little-endian bytes.
 * Returns 12, or 0 when the id is unknown or the identifier is not valid
 * (any word zero). buffer may be null; otherwise it receives 12 bytes.
 */
NVD_API uint32_t NVD_CALL GetDeviceMCUId(uint32_t id, uint8_t* buffer);

/*
 * Manufacturing record of instrument `id`: the row of table Norvane whose
 * HWIdLow, HWIdMid and HWIdHigh hold the instrument's hardware identifier
 * (each word as a signed 32-bit number, so a word of 0x80000000 or above is
 * negative there). The row's SerialNumber must equal the instrument's serial
 * number byte for byte (letter case counts). The instrument's calibration
 * block (virtual string 0x203) is read from it on every call; nothing of the
 * row is cached.
 *
 * testFlag:        1 when the stored TestResults (INI text beginning with
 *                  "[") has sections and the last one by name has an empty
 *                  or no "T" item (no failure recorded), else 0;
 * calibrationFlag: 1 when the stored CalibrationData of S >= 8 bytes and the
 *                  instrument's block of exactly S - 4 bytes agree in bytes
 *                  4 to S - 5 (the first 4 bytes of both and the last 4 of
 *                  the stored data are not compared), else 0;
 * programmingDate, calibrationDate: HomeProgrammingDate and CalibrationDate
 *                  (taken as UTC) in whole seconds since 1970-01-01
 *                  00:00:00 UTC; 0 when the record holds no date or a date
 *                  before 1970, 0xFFFFFFFF for dates after 2106-02-07.
 * The outputs are written only when the result is 0; a null pointer skips
 * that output.
 *
 * Result:
 *   0  success;
 *   1  no listed instrument has this id, or it has no serial number (the
 *      database is not contacted);
 *   2  the database could not be reached or its query failed (server gone
 *      or not answering within the time-outs, table or column missing; the
 *      next call tries again; see NVDEVICES_DATABASE_URL above). The
 *      database layer prints its reason on the standard output;
 *   3  the database holds no record for this hardware identifier;
 *   4  the record's serial number differs from the instrument's (all of
 *      the stored value counts: one with a NUL byte inside differs);
 *   5  the calibration block could not be read from the instrument. An
 *      instrument that refused the read is dropped at the next
 *      GetDeviceList (and listed again under a new id when it answers);
 *      one that merely has no calibration block stays listed.
 */
NVD_API uint32_t NVD_CALL GetDeviceDatabaseInfo(uint32_t id, uint8_t* testFlag,
                                                uint8_t* calibrationFlag,
                                                uint32_t* programmingDate,
                                                uint32_t* calibrationDate);

/* Result codes of GetDeviceDatabaseInfo. */
#define NVD_DB_OK 0u
#define NVD_DB_NO_DEVICE 1u
#define NVD_DB_NO_CONNECTION 2u
#define NVD_DB_NO_RECORD 3u
#define NVD_DB_SERIAL_MISMATCH 4u
#define NVD_DB_NO_CALIBRATION 5u

#ifdef __cplusplus
}
#endif

#endif /* NVDEVICES_NVDEVICES_H */
