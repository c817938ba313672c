#pragma once
// A Linux serial device (a tty such as the I/O board's USB port) as a raw,
// non-blocking byte port: open at a baud rate, read what is waiting, write
// without ever being killed by SIGPIPE, flush, close. Link layers take
// Serial_Open/Read/Write/Close as their port operations. Log tag: "Serial".
//
// The device path is used as given: callers hand in a path already resolved
// through Platform_Path (the board and panel ports) or one from their settings.
#include <cstddef>
#include <cstdint>

#include "wString/wString.h"

typedef struct Serial {
  wString device;     // device path
  int baudRate;       // as the caller gave it
  char parity;        // 'n' none, 'y' parity wanted (stored; the line always runs 8N1)
  uint8_t dataBits;   // stored; the line always runs 8 data bits
  uint8_t stopBits;   // stored; the line always runs 1 stop bit
  int fd;             // -1 while closed
  uint8_t open;
} Serial;

// device may be NULL. 0; -1 when the path cannot be stored (no memory). The port is closed.
int Serial_Initialize(Serial* port, const char* device, int baudRate, char parity, uint8_t dataBits,
                      uint8_t stopBits);
// Allocates and initialises a port; stored in *out when out is not NULL. 0, -1 no memory.
int Serial_InitializePtr(const char* device, int baudRate, char parity, uint8_t dataBits, uint8_t stopBits,
                         Serial** out);

// 0 open; -1 the device cannot be opened, -2 its attributes cannot be read, -3 the
// speed cannot be set. On failure the port is closed. An open port is closed and
// opened again.
int Serial_Open(Serial* port);
// Bytes read, 0 when nothing is waiting, -1 when closed or the read fails.
int Serial_Read(Serial* port, void* buffer, size_t size);
// Bytes written (no retry of a short write), -1 when closed or the write fails.
// A vanished peer gives -1, never a SIGPIPE.
int Serial_Write(Serial* port, const void* data, size_t length);
int Serial_WriteByte(Serial* port, uint8_t byte);
// Both discard pending input and output (FlushRX also drains what is still
// readable). 0, -1 when closed.
int Serial_FlushRX(Serial* port);
int Serial_FlushTX(Serial* port);
int Serial_GetBaudRate(const Serial* port);
// 1 always; closes the descriptor when open.
int Serial_Close(Serial* port);
void Serial_Dispose(Serial* port);
void Serial_DisposePtr(Serial** port);

// The termios speed constant for a baud rate (B38400 for any rate not in the table).
unsigned int Serial_SpeedOf(int baudRate);

// Context-taking forms in the shape of the link's port operations (context is a
// Serial*; negative sizes read or write nothing).
int Serial_PortOpen(void* context);
int Serial_PortRead(void* context, void* buffer, int size);
int Serial_PortWrite(void* context, const void* data, int length);
int Serial_PortClose(void* context);
