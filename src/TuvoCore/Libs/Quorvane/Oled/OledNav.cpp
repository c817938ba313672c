#include "Quorvane/Oled/OledNav.h"

#include <cstdio>
#include <cstring>

static int32_t clamp(int64_t v, int64_t lo, int64_t hi) { return (int32_t)(v < lo ? lo : v > hi ? hi : v); }

void OledNav_Initialize(OledNav* nav, const OledNavPort* port) {
  if (nav == NULL) return;
  memset(nav, 0, sizeof *nav);
  nav->focus = -1;
  nav->redraw = 1;
  if (port != NULL) nav->port = *port;
}

const char* OledNav_CurrentPageId(OledNav* nav) {
  return nav != NULL && nav->depth > 0 ? nav->stack[nav->depth - 1] : NULL;
}

// Scroll 0 and the focus a freshly opened page gets.
static void restoreView(OledNav* nav) {
  nav->scroll = 0;
  const char* id = OledNav_CurrentPageId(nav);
  nav->focus = id != NULL && nav->port.FocusableCount != NULL && nav->port.FocusableCount(nav->port.ctx, id) > 0 ? 0 : -1;
  nav->redraw = 1;
}

void OledNav_Push(OledNav* nav, const char* id) {
  if (nav == NULL || id == NULL || nav->depth >= OLEDNAV_DEPTH) return;
  if (nav->port.PageExists != NULL && !nav->port.PageExists(nav->port.ctx, id)) return;
  snprintf(nav->stack[nav->depth], sizeof nav->stack[0], "%s", id);
  nav->depth++;
  restoreView(nav);
}

void OledNav_Pop(OledNav* nav) {
  if (nav == NULL) return;
  if (nav->depth > 0) nav->depth--;
  restoreView(nav);
}

void OledNav_PopToHome(OledNav* nav) {
  if (nav == NULL) return;
  nav->depth = 0;
  restoreView(nav);
}

void OledNav_OnRotary(OledNav* nav, int32_t delta) {
  if (nav == NULL || delta == 0) return;
  OledNavPort* p = &nav->port;
  const char* id = OledNav_CurrentPageId(nav);
  if (id == NULL) {
    int32_t c = p->HomepageCount != NULL ? p->HomepageCount(p->ctx) : 0;
    if (c < 1) {
      nav->selection = 0;
      return;
    }
    nav->selection = clamp((int64_t)nav->selection + delta, 0, c - 1);
    nav->redraw = 1;
    return;
  }
  int32_t n = p->FocusableCount != NULL ? p->FocusableCount(p->ctx, id) : 0;
  if (n > 0) {
    nav->focus = clamp((int64_t)nav->focus + delta, 0, n - 1);
    int32_t x, y, w, h;
    if (p->ElementBounds != NULL && p->ElementBounds(p->ctx, id, nav->focus, &x, &y, &w, &h)) {
      if (y < nav->scroll) {
        nav->scroll = y;
      } else if ((int64_t)y + h > (int64_t)nav->scroll + 64) {
        nav->scroll = y + h - 64;
      }
    }
    int32_t height = p->ContentHeight != NULL ? p->ContentHeight(p->ctx, id) : 64;
    nav->scroll = clamp(nav->scroll, 0, height - 64 > 0 ? height - 64 : 0);
  } else {
    int32_t height = p->ContentHeight != NULL ? p->ContentHeight(p->ctx, id) : 64;
    nav->scroll = clamp((int64_t)nav->scroll + 8 * (int64_t)delta, 0, height - 64 > 0 ? height - 64 : 0);
  }
  nav->redraw = 1;
}

void OledNav_OnButtonDown(OledNav* nav, uint64_t now) {
  if (nav == NULL) return;
  nav->downTime = now;
  nav->pressState = 0;
}

void OledNav_OnButtonTick(OledNav* nav, uint64_t now) {
  if (nav == NULL || nav->downTime == 0 || nav->pressState > 1) return;
  uint64_t held = now - nav->downTime;
  if (held >= OLEDNAV_VERY_LONG_MS) {
    OledNav_PopToHome(nav);
    nav->pressState = 2;
  } else if (held >= OLEDNAV_LONG_MS && nav->pressState == 0) {
    OledNav_Pop(nav);
    nav->pressState = 1;
  }
}

int OledNav_ClassifyPress(int alreadyHandled, uint64_t heldMs) {
  if (alreadyHandled || heldMs >= OLEDNAV_VERY_LONG_MS) return 2;
  return heldMs >= OLEDNAV_LONG_MS ? 1 : 0;
}

void OledNav_OnButtonUp(OledNav* nav, uint64_t now) {
  if (nav == NULL || nav->downTime == 0) return;
  uint64_t held = now - nav->downTime;
  int32_t state = nav->pressState;
  nav->downTime = 0;
  nav->pressState = 0;
  if (state != 0) return;
  OledNav_OnButton(nav, held < OLEDNAV_LONG_MS ? 0 : held < OLEDNAV_VERY_LONG_MS ? 1 : 2);
}

void OledNav_OnButton(OledNav* nav, int pressClass) {
  if (nav == NULL) return;
  if (pressClass == 1) {
    OledNav_Pop(nav);
  } else if (pressClass == 2) {
    OledNav_PopToHome(nav);
  } else if (pressClass == 0) {
    const char* id = OledNav_CurrentPageId(nav);
    const char* next = NULL;
    if (id != NULL) {
      if (nav->port.FocusedLink != NULL) next = nav->port.FocusedLink(nav->port.ctx, id, nav->focus);
    } else if (nav->port.HomepagePageIdAt != NULL) {
      next = nav->port.HomepagePageIdAt(nav->port.ctx, nav->selection);
    }
    if (next != NULL) {
      char copy[OLEDNAV_ID_MAX + 1];  // the port's text may go with a page
      snprintf(copy, sizeof copy, "%s", next);
      OledNav_Push(nav, copy);
    }
  }
  nav->redraw = 1;
}

void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* id) {
  if (nav == NULL) return;
  if (id != NULL) {
    char cut[OLEDNAV_ID_MAX + 1];
    snprintf(cut, sizeof cut, "%s", id);
    for (int32_t i = nav->depth - 1; i >= 0; i--) {
      if (strcmp(nav->stack[i], cut) == 0) {
        nav->depth = i;
        break;
      }
    }
  }
  while (nav->depth > 0 &&
         (nav->port.PageExists == NULL || !nav->port.PageExists(nav->port.ctx, nav->stack[nav->depth - 1]))) {
    nav->depth--;
  }
  restoreView(nav);
}

void OledPin_Initialize(OledPin* pin) {
  if (pin == NULL) return;
  memset(pin, 0, sizeof *pin);
  pin->redraw = 1;
}

void OledPin_OnRotary(OledPin* pin, int32_t delta) {
  if (pin == NULL || delta == 0 || pin->status != 0) return;
  int32_t v = (int32_t)(((int64_t)pin->value + delta) % 100);
  if (v < 0) v += 100;
  pin->value = v;
  pin->redraw = 1;
}

void OledPin_OnButtonDown(OledPin* pin, uint64_t now) {
  if (pin == NULL || pin->status != 0) return;
  pin->downTime = now;
  pin->pressState = 0;
}

void OledPin_OnButtonTick(OledPin* pin, uint64_t now) {
  if (pin == NULL || pin->status != 0 || pin->downTime == 0 || pin->pressState > 1) return;
  uint64_t held = now - pin->downTime;
  if (held >= OLEDNAV_VERY_LONG_MS) {
    pin->status = 2;
    pin->pressState = 2;
    pin->redraw = 1;
  } else if (pin->pressState == 0 && held >= OLEDNAV_LONG_MS) {
    if (pin->field > 0) pin->field--;
    pin->pressState = 1;
    pin->redraw = 1;
  }
}

void OledPin_OnButtonUp(OledPin* pin, uint64_t now) {
  (void)now;
  if (pin == NULL || pin->status != 0 || pin->downTime == 0) return;
  int32_t state = pin->pressState;
  pin->downTime = 0;
  pin->pressState = 0;
  if (state != 0 || pin->field >= OLEDPIN_FIELDS) return;
  pin->values[pin->field] = pin->value;
  pin->field++;
  if (pin->field == OLEDPIN_FIELDS) pin->status = 1;
  pin->redraw = 1;
}

int32_t OledPin_Status(const OledPin* pin) { return pin != NULL ? pin->status : 2; }
