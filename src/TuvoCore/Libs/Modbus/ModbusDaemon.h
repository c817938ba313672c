#pragma once
// The link to one outside Modbus daemon process: one per serial port or TCP
// endpoint in the master role, one per slave device. The link spawns the
// daemon with the command line of its kind, connects to the Unix socket the
// daemon creates, watches the process, restarts it with a growing delay when
// it dies or the socket fails, sends request frames and hands every received
// frame to its owner.
//
// Frame, both directions: type (1 byte), payload length n (2 bytes, big
// endian, payload only), payload. Types: 1 subscribe, 2 unsubscribe, 3 write,
// 4 value, 5 error, 6 status, 7 set register, 8 registers written.
//
// Kinds: 0 master serial, 1 master TCP, 2 slave serial, 3 slave TCP. Socket
// paths "/tmp/modbus_master_%s.sock" (last component of the port),
// "/tmp/modbus_master_%s_%d.sock" (host, port) and the "slave" forms; "/tmp" is
// resolved by the platform module and the daemon gets the resolved path.
// Hosts, bind addresses and port components are limited to letters, digits,
// '.', ':' and '-' (not first), so a socket path cannot leave "/tmp"; two live
// links never share a socket path.
//
// A connection counts only when the process serving the socket is the daemon
// this link spawned (its credentials), so that nobody who gets a socket to the
// path first can feed values into points or take the writes.
//
// A connected link is read on every worker pass it may find data
// (StateMachineWorker_ReadReady), so an idle link costs no syscall.
// Single-threaded. Log tag: "ModbusDaemon".
#include <sys/types.h>

#include <cstdint>

struct StateMachineTask;

enum {
  MODBUSDAEMON_KIND_MASTER_RTU = 0,
  MODBUSDAEMON_KIND_MASTER_TCP = 1,
  MODBUSDAEMON_KIND_SLAVE_RTU = 2,
  MODBUSDAEMON_KIND_SLAVE_TCP = 3,
};

enum {
  MODBUSDAEMON_STATE_START = 0,
  MODBUSDAEMON_STATE_SPAWNED = 1,
  MODBUSDAEMON_STATE_CONNECTING = 2,
  MODBUSDAEMON_STATE_CONNECTED = 3,
  MODBUSDAEMON_STATE_DEAD = 4,
};

enum {
  MODBUS_MSG_SUBSCRIBE = 1,
  MODBUS_MSG_UNSUBSCRIBE = 2,
  MODBUS_MSG_WRITE = 3,
  MODBUS_MSG_VALUE = 4,
  MODBUS_MSG_ERROR = 5,
  MODBUS_MSG_STATUS = 6,
  MODBUS_MSG_SET_REGISTER = 7,
  MODBUS_MSG_REGISTERS_WRITTEN = 8,
};

#define MODBUSDAEMON_TEXT_MAX 63
#define MODBUSDAEMON_PATH_MAX 255
// The socket path as the daemon sees it ("/tmp/..."), and resolved (sun_path).
#define MODBUSDAEMON_SOCKET_NAME_MAX 63
#define MODBUSDAEMON_SOCKET_PATH_MAX 107
#define MODBUSDAEMON_BUFFER 4096
#define MODBUSDAEMON_HEADER 3
// Largest payload a frame may announce: header and payload fill the buffer.
#define MODBUSDAEMON_PAYLOAD_MAX (MODBUSDAEMON_BUFFER - MODBUSDAEMON_HEADER)
// Pause after a spawn and between connection attempts.
#define MODBUSDAEMON_CONNECT_MS 500
#define MODBUSDAEMON_RESTART_FIRST_MS 2000
#define MODBUSDAEMON_RESTART_MAX_MS 60000
// SIGTERM, this long for the daemon to end by itself, then SIGKILL.
#define MODBUSDAEMON_TERM_WAIT_MS 50
// After SIGKILL the link waits this long to reap the daemon; one still there
// (stuck in the kernel) is reaped by a later step.
#define MODBUSDAEMON_KILL_WAIT_MS 200
// The error code a master daemon reports for a time-out (the device's ETIMEDOUT).
#define MODBUS_ERROR_TIMEOUT 145

// frame: the 3 header bytes, followed by payload (length in frame[1..2]).
typedef void (*ModbusDaemonMessage)(const uint8_t* frame, const uint8_t* payload, void* ctx);
typedef void (*ModbusDaemonReady)(int connected, void* ctx);

typedef struct ModbusDaemon {
  int kind;
  char name[MODBUSDAEMON_TEXT_MAX + 1];
  int baud;
  char parity;
  int dataBits;
  int stopBits;
  char host[MODBUSDAEMON_TEXT_MAX + 1];  // bind address for a slave
  int port;
  int coils, discreteInputs, holdingRegisters, inputRegisters;
  char portPath[MODBUSDAEMON_TEXT_MAX + 1];  // serial kinds
  char daemonPath[MODBUSDAEMON_PATH_MAX + 1];
  char socketPath[MODBUSDAEMON_SOCKET_PATH_MAX + 1];  // resolved
  int state;
  pid_t pid;  // -1 none
  uint64_t restartDelay;
  int attempts;
  int socket;  // -1 closed
  uint8_t buffer[MODBUSDAEMON_BUFFER];
  int fill;
  struct StateMachineTask* task;
  ModbusDaemonMessage onMessage;
  ModbusDaemonReady onReady;
  void* ctx;
  struct ModbusDaemon* nextHeld;  // the links that hold a socket path
  uint8_t strangerLogged;  // this spawn has logged a socket served by another process
} ModbusDaemon;

// Each: 0; -1 the worker task cannot be made; -2 a text is refused (empty,
// too long, or a character a socket path may not hold); -3 another live link
// holds the same socket path. Every failure is logged; no process starts here.
int ModbusDaemon_Initialize(ModbusDaemon* daemon, const char* port, int baud, char parity, int dataBits,
                            int stopBits, const char* daemonPath, ModbusDaemonMessage onMessage,
                            ModbusDaemonReady onReady, void* ctx);
int ModbusDaemon_InitializeTCP(ModbusDaemon* daemon, const char* host, int port, const char* daemonPath,
                               ModbusDaemonMessage onMessage, ModbusDaemonReady onReady, void* ctx);
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* daemon, const char* port, int baud, char parity, int dataBits,
                                    int stopBits, int coils, int discreteInputs, int holdingRegisters,
                                    int inputRegisters, const char* daemonPath, ModbusDaemonMessage onMessage,
                                    ModbusDaemonReady onReady, void* ctx);
int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* daemon, const char* bindAddress, int port, int coils,
                                    int discreteInputs, int holdingRegisters, int inputRegisters,
                                    const char* daemonPath, ModbusDaemonMessage onMessage, ModbusDaemonReady onReady,
                                    void* ctx);
// One step of the state machine (the worker task runs it).
void ModbusDaemon_Work(ModbusDaemon* daemon);
// 1 connected with an open socket, else 0.
int ModbusDaemon_IsReady(const ModbusDaemon* daemon);
// 0 sent; -1 not ready; -2 header not sent; -3 payload not sent (-2/-3 restart the daemon).
int ModbusDaemon_Send(ModbusDaemon* daemon, const uint8_t header[3], const uint8_t* payload);
// Payloads as the frame table; write and set-register lengths follow their count field.
void ModbusDaemon_SendSubscribe(ModbusDaemon* daemon, const uint8_t payload[10]);
void ModbusDaemon_SendUnsubscribe(ModbusDaemon* daemon, const uint8_t payload[6]);
int ModbusDaemon_SendWrite(ModbusDaemon* daemon, const uint8_t* payload);
int ModbusDaemon_SendSetRegister(ModbusDaemon* daemon, const uint8_t* payload);
// Closes the socket, kills and reaps the process, removes the socket path,
// deletes the task; no ready callback. Safe on a cleared or disposed record.
void ModbusDaemon_Dispose(ModbusDaemon* daemon);

// The argument vector of the daemon's command line into argv (at most 13
// entries and a NULL) with its texts in store; the count.
int ModbusDaemon_CommandLine(const ModbusDaemon* daemon, char store[12][16], const char* argv[14]);
