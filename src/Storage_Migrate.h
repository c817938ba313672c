#pragma once
// Moves the controller's secrets from the storage card to the internal flash:
// the wrap key, the certificate folder and the ownership record files, each
// only where the flash has none yet, and makes the OS keep them across
// upgrades ("/etc/sysupgrade.conf"). Runs first at start, before any key is read.
// Log tag: "Storage".
#include <cstddef>
#include <cstdint>

// Reads the MAC of "eth0" and migrates. Always 0: every failure is logged and
// skipped so that the start continues.
int Storage_Migrate_Run(void);

// The same with the MAC given (NULL = unknown: the device-id-named files are
// skipped).
int Storage_Migrate_RunWithMac(const uint8_t* mac);

// The controller's device id text (index 0) for the MAC, as the key files on
// the card are named; out holds COMID_STRING_SIZE bytes.
void Migrate_DeviceIdText(const uint8_t* mac, char* out, size_t size);

// Copies one file from the card: only when source is a regular file (not a
// link) and nothing exists at target. The copy is written beside the target
// with mode 0600, flushed and only then renamed into place, so a power loss
// leaves either no target or a whole one; the source is never touched.
// 0 copied, 1 nothing to do, -1 source not opened, -2 scratch not created,
// -3 read failed, -4 write failed, -5 fsync failed, -6 rename failed.
int Migrate_CopyFile(const char* source, const char* target);

// Makes sure the keep-list file (an already resolved path) holds line once;
// the file is replaced atomically. 0 present or added, -1 the file cannot be
// read, -2 the new file cannot be written.
int Migrate_EnsureConfLine(const char* path, const char* line);
