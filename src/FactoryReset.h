#pragma once
// The two phases of a factory reset after the ownership store was cleared:
//  1. the I/O board: its settings EEPROM reset and, when the unit carries a
//     firmware image for the board, its MCU application erased so that it
//     waits in its bootloader; bounded by deadlines (180 s in all, 30 s for
//     the erase), so a missing or silent board never blocks the reset;
//  2. the storage card and the OS settings: a shell script written to
//     "/tmp/tuvo-factory-reset.sh" and started fully detached; it stops the
//     controller, formats the card, puts the shipped program back, resets the
//     OS overlay keeping the identity files, and reboots.
// A host build writes the script but starts it only through the launcher a
// test names in the platform module (Platform_SetResetLauncher).
// Log tag: "FactoryReset".
#include <cstdint>

struct Hardware;

#define FACTORYRESET_CEILING_MS 180000
#define FACTORYRESET_ERASE_MS 30000

enum {
  FACTORYRESET_IDLE = 0,
  FACTORYRESET_EEPROM = 1,     // EEPROM reset requested
  FACTORYRESET_ERASING = 2,    // MCU application erase
  FACTORYRESET_HANDOVER = 3,   // board phase over, hand-over due
  FACTORYRESET_HANDED_OVER = 4,
};

typedef void (*FactoryResetMcu_Completion)(void);

// Starts the board phase (NULL hardware: no board); while one runs it only logs.
void FactoryResetMcu_Start(struct Hardware* hardware, uint64_t now, FactoryResetMcu_Completion completion);
// One step; every Work turn of the controller service.
void FactoryResetMcu_Work(uint64_t now);
// 1 while the board phase runs (states 1 to 3).
int FactoryResetMcu_Active(void);
int FactoryResetMcu_GetState(void);
// Tests: back to idle.
void FactoryResetMcu_ResetForTests(void);

// Writes the script and starts it detached: 0 started; -1 the file cannot be
// created; -2 it cannot be written; -3 starting it failed (or no launcher).
int TuvoController_FactoryReset_RunScript(void);
// The script's text.
const char* FactoryReset_ScriptText(void);
