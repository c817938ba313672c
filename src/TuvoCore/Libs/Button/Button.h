#pragma once
// Console key poll of the foreground mode. The service-button record and its
// operations belong here too and join this header when the button lands.

// 1 when a key is waiting on standard input (it stays there for the next
// read), 0 when none. Never blocks.
int kbhit(void);
