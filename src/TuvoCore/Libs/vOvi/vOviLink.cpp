#include "vOvi/vOviLink.h"

#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "WAllocator/WAllocator.h"
#include "crc16/crc16.h"
#include "hex/hex.h"
#include "portability/portability.h"

static void ResetCounters(vOviLinkBuffer* b) {
  b->lastCalls = b->calls;
  b->lastBytes = b->bytes;
  b->lastFrames = b->frames;
  b->lastErrors = b->errors;
  b->calls = b->bytes = b->frames = b->errors = 0;
}

void vOviLink_ResetBuffer(vOviLinkBuffer* buffer) {
  if (buffer == NULL) return;
  buffer->ready = 0;
  buffer->kind = 0;
  buffer->cursor = buffer->frame;
  buffer->length = 0;
}

void vOviLink_PrepareBuffer(vOviLinkBuffer* buffer, uint8_t kind) {
  if (buffer == NULL) return;
  uint16_t body = buffer->length;
  if (body > VOVILINK_MAX_BODY) body = VOVILINK_MAX_BODY;
  uint8_t* f = buffer->frame;
  f[0] = kind;
  f[1] = (uint8_t)(body >> 8);
  f[2] = (uint8_t)body;
  uint16_t hc = crc16(VOVILINK_CRC_INIT, f, 3);
  f[3] = (uint8_t)(hc >> 8);
  f[4] = (uint8_t)hc;
  uint16_t size = VOVILINK_HEADER_SIZE;
  if (body > 0) {
    uint16_t bc = crc16(VOVILINK_CRC_INIT, f + VOVILINK_HEADER_SIZE, body);
    f[VOVILINK_HEADER_SIZE + body] = (uint8_t)(bc >> 8);
    f[VOVILINK_HEADER_SIZE + body + 1] = (uint8_t)bc;
    size = (uint16_t)(VOVILINK_HEADER_SIZE + body + 2);
  }
  buffer->kind = kind;
  buffer->length = size;
  buffer->ready = 1;
  buffer->cursor = f;
}

static void InitBuffer(vOviLinkBuffer* b) {
  memset(b, 0, sizeof *b);
  b->enabled = 1;
  vOviLink_ResetBuffer(b);
}

int vOviLink_Initialize(vOviLink* link, void* portContext, vOviLink_OpenFunc open, vOviLink_ReadFunc read,
                        vOviLink_WriteFunc write, vOviLink_CloseFunc close) {
  if (link == NULL) return -1;
  memset(link, 0, sizeof *link);
  uint64_t now = SystemMonotonicMS(NULL);
  link->portContext = portContext;
  link->open = open;
  link->read = read;
  link->write = write;
  link->close = close;
  link->maxBody = VOVILINK_MAX_BODY;
  InitBuffer(&link->rx);
  InitBuffer(&link->tx);
  link->isOpen = open == NULL ? 1 : 0;
  link->receiveDeadline = link->isOpen ? now + VOVILINK_SILENCE_MS : 0;
  link->transmitIdleDeadline = now;
  link->statisticsDeadline = 1;
  link->receiveState = VOVILINK_RX_RESET;
  return 0;
}

int vOviLink_InitializePtr(void* portContext, vOviLink_OpenFunc open, vOviLink_ReadFunc read,
                           vOviLink_WriteFunc write, vOviLink_CloseFunc close, vOviLink** out) {
  if (out == NULL) return -1;
  vOviLink* link = (vOviLink*)WAllocator_Alloc(sizeof(vOviLink));
  if (link == NULL) return -1;
  int r = vOviLink_Initialize(link, portContext, open, read, write, close);
  if (r != 0) {
    WAllocator_Free(link);
    return r;
  }
  *out = link;
  return 0;
}

int vOviLink_GetMaxSize(void* context, ComMessage* message) {
  vOviLink* link = (vOviLink*)context;
  if (link == NULL) return VOVILINK_MAX_BODY;
  if (link->lower.GetMaxSize != NULL) return link->lower.GetMaxSize(link->lower.context, message);
  return link->maxBody;
}

static void Hook(vOviLink* link, int event, uint64_t now) {
  if (link->stateHook != NULL) link->stateHook(link->stateHookContext, event, now);
}

static void ClosePort(vOviLink* link, uint64_t now) {
  if (link->close != NULL) link->close(link->portContext);
  link->isOpen = 0;
  link->receiveDeadline = now + VOVILINK_SILENCE_MS;
  Hook(link, VOVILINK_EVENT_CLOSED, now);
}

static void Delivered(vOviLink* link, uint64_t now) {
  vOviLinkBuffer* rx = &link->rx;
  link->framesReceived++;
  link->receiveDeadline = now + VOVILINK_SILENCE_MS;
  switch (rx->kind) {
    case VOVILINK_KIND_DATA: {
      rx->frames++;
      if (link->debug) hex_printf(rx->frame + VOVILINK_HEADER_SIZE, rx->length);
      if (link->upper.MessageReceived != NULL) {
        // The body is handed up in place; the message is valid only during the call.
        ComMessage m;
        ComMessage_Clear(&m);
        m.state = ComMessage_State_RECEIVED;
        m.time = now;
        Buffer_Set(&m.body, rx->frame + VOVILINK_HEADER_SIZE, rx->length);
        Buffer_ForwardWrite(&m.body, rx->length);
        (void)link->upper.MessageReceived(link->upper.context, &m, now);
      }
      break;
    }
    case VOVILINK_KIND_SEND_REQUEST:
      link->peerHandshake = 1;
      link->grantOwed = 1;
      break;
    case VOVILINK_KIND_SEND_GRANT:
      link->grantReceived = 1;
      link->handshakeDeadline = now + VOVILINK_HANDSHAKE_MS;
      break;
    default:
      break;
  }
}

static uint16_t Stored(const vOviLinkBuffer* rx) { return (uint16_t)(rx->cursor - rx->frame); }

// Feeds one byte to the receive state machine.
static void FeedByte(vOviLink* link, uint8_t byte, uint64_t now) {
  vOviLinkBuffer* rx = &link->rx;
  if (link->receiveState == VOVILINK_RX_RESET) {
    vOviLink_ResetBuffer(rx);
    link->receiveState = VOVILINK_RX_HUNT;
  }
  switch (link->receiveState) {
    case VOVILINK_RX_HUNT:
      if (byte == VOVILINK_KIND_DATA || byte == VOVILINK_KIND_KEEPALIVE || byte == VOVILINK_KIND_SEND_REQUEST ||
          byte == VOVILINK_KIND_SEND_GRANT) {
        *rx->cursor++ = byte;
        rx->kind = byte;
        link->receiveState = VOVILINK_RX_HEADER;
      }
      return;
    case VOVILINK_RX_HEADER:
      *rx->cursor++ = byte;
      if (Stored(rx) < VOVILINK_HEADER_SIZE) return;
      if ((uint16_t)((rx->frame[3] << 8) | rx->frame[4]) != crc16(VOVILINK_CRC_INIT, rx->frame, 3)) {
        link->receiveState = VOVILINK_RX_ERROR;
        break;
      }
      rx->length = (uint16_t)((rx->frame[1] << 8) | rx->frame[2]);
      if (rx->length > link->maxBody || rx->length > VOVILINK_MAX_BODY) {
        // Dropped without counting an error; hunting goes on with the next byte.
        link->receiveState = VOVILINK_RX_RESET;
        return;
      }
      if (rx->length == 0) {
        link->receiveState = VOVILINK_RX_COMPLETE;
        break;
      }
      link->receiveState = VOVILINK_RX_BODY;
      return;
    case VOVILINK_RX_BODY:
      *rx->cursor++ = byte;
      if (Stored(rx) == VOVILINK_HEADER_SIZE + rx->length) link->receiveState = VOVILINK_RX_BODY_CRC;
      return;
    case VOVILINK_RX_BODY_CRC: {
      *rx->cursor++ = byte;
      if (Stored(rx) < VOVILINK_HEADER_SIZE + rx->length + 2) return;
      const uint8_t* c = rx->frame + VOVILINK_HEADER_SIZE + rx->length;
      uint16_t want = crc16(VOVILINK_CRC_INIT, rx->frame + VOVILINK_HEADER_SIZE, rx->length);
      link->receiveState = ((uint16_t)((c[0] << 8) | c[1]) == want) ? VOVILINK_RX_COMPLETE : VOVILINK_RX_ERROR;
      break;
    }
    default:
      link->receiveState = VOVILINK_RX_RESET;
      return;
  }
  if (link->receiveState == VOVILINK_RX_ERROR) {
    rx->errors++;
    link->receiveState = VOVILINK_RX_RESET;
  } else if (link->receiveState == VOVILINK_RX_COMPLETE) {
    Delivered(link, now);
    link->receiveState = VOVILINK_RX_RESET;
  }
}

int vOviLink_ProcessRead(vOviLink* link, uint64_t now) {
  if (link == NULL || link->read == NULL) return 0;
  uint8_t buffer[VOVILINK_READ_SIZE];
  int n = link->read(link->portContext, buffer, VOVILINK_READ_SIZE);
  link->rx.calls++;
  if (n <= 0) return 0;
  if (n > VOVILINK_READ_SIZE) n = VOVILINK_READ_SIZE;
  link->rx.bytes += (uint32_t)n;
  if (link->debug) hex_printf(buffer, (size_t)n);
  for (int i = 0; i < n; i++) FeedByte(link, buffer[i], now);
  return n;
}

int vOviLink_ProcessWrite(vOviLink* link, uint64_t now) {
  vOviLinkBuffer* tx = &link->tx;
  tx->calls++;
  if (!tx->ready) return 0;
  if (!tx->enabled) {
    vOviLink_ResetBuffer(tx);
    return 0;
  }
  if (link->write == NULL) return 0;
  int w = link->write(link->portContext, tx->cursor, tx->length);
  if (w <= 0) return 0;
  if (w > tx->length) w = tx->length;
  tx->cursor += w;
  tx->length = (uint16_t)(tx->length - w);
  tx->bytes += (uint32_t)w;
  // A send-only link must not time itself out.
  if (!link->rx.enabled) link->receiveDeadline = now + VOVILINK_SILENCE_MS;
  if (tx->length == 0) {
    tx->frames++;
    vOviLink_ResetBuffer(tx);
  }
  return w;
}

static void PrepareControl(vOviLink* link, uint8_t kind) {
  vOviLink_ResetBuffer(&link->tx);
  link->tx.length = 0;
  vOviLink_PrepareBuffer(&link->tx, kind);
  if (link->debug) hex_printf(link->tx.frame, link->tx.length);
}

// Offers the transmit frame's body area to the layer above. 1 when a data frame
// was prepared.
static int SendData(vOviLink* link, uint64_t now) {
  if (link->upper.NextMessage == NULL) return 0;
  vOviLinkBuffer* tx = &link->tx;
  vOviLink_ResetBuffer(tx);
  uint8_t* area = tx->frame + VOVILINK_HEADER_SIZE;
  ComMessage m;
  ComMessage_Clear(&m);
  m.proto = ComMessage_ProtoType_VOVI;
  Buffer_Set(&m.body, area, VOVILINK_MAX_BODY);
  if (link->upper.NextMessage(link->upper.context, &m, now) != 1) return 0;
  uint32_t length = m.body.length;
  // The upper layer is meant to write in place; a body it put elsewhere is copied
  // in when it fits, and one that does not fit a frame is not sent.
  if (length > VOVILINK_MAX_BODY || (int)length > link->maxBody) return 0;
  if (m.body.data != area && length > 0) memmove(area, m.body.data, length);
  tx->length = (uint16_t)length;
  link->transmitIdleDeadline = now + VOVILINK_IDLE_MS;
  vOviLink_PrepareBuffer(tx, VOVILINK_KIND_DATA);
  if (link->debug) hex_printf(tx->frame, tx->length);
  link->requestSent = 0;
  link->grantReceived = 0;
  link->handshakeDeadline = now + VOVILINK_HANDSHAKE_MS;
  return 1;
}

void vOviLink_Work(vOviLink* link, void* unused, uint64_t now) {
  (void)unused;
  if (link == NULL) return;

  if (link->statisticsDeadline != 0 && now >= link->statisticsDeadline) {
    link->statisticsDeadline = now + 1000;
    ResetCounters(&link->rx);
    ResetCounters(&link->tx);
  }

  if (!link->rx.enabled && !link->tx.enabled) {
    if (link->isOpen) ClosePort(link, now);
    return;
  }

  if (now >= link->receiveDeadline) {
    link->requestSent = 0;
    link->grantOwed = 0;
    link->grantReceived = 0;
    if (link->isOpen) ClosePort(link, now);
    int r = link->open != NULL ? link->open(link->portContext) : 0;
    if (r == 0) {
      link->receiveDeadline = now + VOVILINK_SILENCE_MS;
      link->isOpen = 1;
      // A fresh port starts with an empty receiver.
      link->receiveState = VOVILINK_RX_RESET;
      Hook(link, VOVILINK_EVENT_OPENED, now);
    } else if (r == 2) {
      link->receiveDeadline = now;  // still opening: asked again on the next pass
    } else {
      ClosePort(link, now);
    }
  }

  if (!link->isOpen) return;

  if (link->rx.enabled) vOviLink_ProcessRead(link, now);

  if (link->transmitHold) {
    vOviLink_ResetBuffer(&link->tx);
    return;
  }

  if (!link->tx.enabled) return;
  if (link->tx.ready) {
    vOviLink_ProcessWrite(link, now);
    return;
  }

  if (now >= link->transmitIdleDeadline) {
    link->transmitIdleDeadline = now + VOVILINK_IDLE_MS;
    if (!link->peerHandshake) {
      PrepareControl(link, VOVILINK_KIND_KEEPALIVE);
    } else {
      link->requestSent = 0;
      link->grantOwed = 0;
      link->grantReceived = 0;
    }
  } else if (link->peerHandshake) {
    if (link->grantOwed) {
      PrepareControl(link, VOVILINK_KIND_SEND_GRANT);
      link->grantOwed = 0;
      link->transmitIdleDeadline = now + VOVILINK_IDLE_MS;
    } else if (link->grantReceived) {
      // Data goes out only inside the window the peer's grant opened.
      if (now >= link->handshakeDeadline) {
        link->grantReceived = 0;
        link->requestSent = 0;
      } else {
        SendData(link, now);
      }
    } else if (link->requestSent) {
      if (now >= link->handshakeDeadline) link->requestSent = 0;
    } else {
      PrepareControl(link, VOVILINK_KIND_SEND_REQUEST);
      link->requestSent = 1;
      link->grantReceived = 0;
      link->handshakeDeadline = now + VOVILINK_HANDSHAKE_MS;
      link->transmitIdleDeadline = now + VOVILINK_IDLE_MS;
    }
  } else {
    SendData(link, now);
  }

  vOviLink_ProcessWrite(link, now);
}

void vOviLink_Dispose(vOviLink* link) { (void)link; }

void vOviLink_DisposePtr(vOviLink** link) {
  if (link == NULL || *link == NULL) return;
  WAllocator_Free(*link);
  *link = NULL;
}
