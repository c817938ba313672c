#include "Linux/StatusLed.h"

#include "NLog/NLog.h"
#include "SysfsGpio/SysfsGpio.h"

#define TAG "StatusLed"

static s_Channel s_Channels[STATUSLED_CHANNELS] = {{0, -1, 0, -1, 0}, {0, -1, 0, -1, 0}, {0, -1, 0, -1, 0}};
static uint8_t s_Initiated;
static uint8_t s_Phase500;
static uint8_t s_Phase100;
static uint64_t s_NextToggle500;
static uint64_t s_NextToggle100;
// Before this time no level can differ from its channel's want: the next
// toggle, or 0 after a mode change.
static uint64_t s_QuietUntil;

static void StatusLed_WriteLevel(int channel, int level) {
  s_Channel* c = &s_Channels[channel];
  if (c->fd < 0) return;
  int rc = SysfsGpio_Write(c->fd, level);
  if (rc != 0 && !c->failLogged) {
    c->failLogged = 1;
    NLOG(NLOG_ERR, TAG, "gpio%d: write failed (%d); further failures on this channel are silenced", c->gpio, rc);
  }
  c->level = level;
}

int StatusLed_Initiate(int gpio0, int gpio1, int gpio2) {
  // A second start closes the files of the first one.
  if (s_Initiated) StatusLed_Dispose();
  int gpios[STATUSLED_CHANNELS] = {gpio0, gpio1, gpio2};
  int result = 0;
  for (int i = 0; i < STATUSLED_CHANNELS; i++) {
    s_Channel* c = &s_Channels[i];
    c->gpio = gpios[i];
    c->fd = -1;
    c->mode = STATUSLED_OFF;
    c->level = -1;
    c->failLogged = 0;
    int rc = SysfsGpio_Export(c->gpio, 1, 0);
    if (rc == 0) rc = SysfsGpio_Open(c->gpio);
    if (rc < 0) {
      NLOG(NLOG_ERR, TAG, "channel %d (gpio%d) unavailable: %d", i, c->gpio, rc);
      if (result == 0) result = rc;
      continue;
    }
    c->fd = rc;
    StatusLed_WriteLevel(i, 0);
  }
  s_Phase500 = 0;
  s_Phase100 = 0;
  s_NextToggle500 = 0;
  s_NextToggle100 = 0;
  s_QuietUntil = 0;
  s_Initiated = 1;
  return result;
}

void StatusLed_Set(int channel, int mode) {
  if (!s_Initiated || channel < 0 || channel >= STATUSLED_CHANNELS) return;
  s_Channel* c = &s_Channels[channel];
  if (c->mode == mode) return;
  c->mode = mode;
  c->level = -1;
  s_QuietUntil = 0;
}

int StatusLed_Get(int channel) {
  if (channel < 0 || channel >= STATUSLED_CHANNELS) return 0;
  return s_Channels[channel].mode;
}

void StatusLed_Work(uint64_t now) {
  if (!s_Initiated || now < s_QuietUntil) return;
  if (now >= s_NextToggle500) {
    s_Phase500 = !s_Phase500;
    s_NextToggle500 = now + STATUSLED_SLOW_MS;
  }
  if (now >= s_NextToggle100) {
    s_Phase100 = !s_Phase100;
    s_NextToggle100 = now + STATUSLED_FAST_MS;
  }
  for (int i = 0; i < STATUSLED_CHANNELS; i++) {
    s_Channel* c = &s_Channels[i];
    int want = 0;
    switch (c->mode) {
      case STATUSLED_ON:
        want = 1;
        break;
      case STATUSLED_BLINK_SLOW:
        want = s_Phase500;
        break;
      case STATUSLED_BLINK_FAST:
        want = s_Phase100;
        break;
      default:
        want = 0;
        break;
    }
    if (want != c->level) StatusLed_WriteLevel(i, want);
  }
  s_QuietUntil = s_NextToggle500 < s_NextToggle100 ? s_NextToggle500 : s_NextToggle100;
}

void StatusLed_Dispose(void) {
  for (int i = 0; i < STATUSLED_CHANNELS; i++) {
    s_Channel* c = &s_Channels[i];
    if (c->fd >= 0) {
      SysfsGpio_Write(c->fd, 0);
      SysfsGpio_Close(c->fd);
    }
    c->fd = -1;
    c->mode = STATUSLED_OFF;
    c->level = -1;
  }
  s_Initiated = 0;
}
