#include "Button/Button.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

int kbhit(void) {
  // Without ICANON a key counts before its line ends; without ECHO it is not
  // printed by the poll. When standard input is no terminal the attribute
  // calls fail and the non-blocking read still answers.
  struct termios saved;
  int haveAttributes = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (haveAttributes) {
    struct termios raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  int c = getchar();
  if (haveAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags);
  if (c != EOF) {
    ungetc(c, stdin);
    return 1;
  }
  // "Nothing yet" (EAGAIN) must not stick to the stream.
  clearerr(stdin);
  return 0;
}
