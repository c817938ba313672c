#include "vOvi/DataLink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Buffer/Buffer.h"
#include "NLog/NLog.h"
#include "TCP/Socket.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/TCPClient.h"
#include "WAllocator/WAllocator.h"
#include "crc16/crc16.h"

static const char* const s_StateNames[] = {"Idle",       "Connecting",   "Connected", "NothingToDo",
                                           "Disconnect", "Disconnected", "Timeout",   "Error"};
static const char* const s_ReadStateNames[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};

const char* DataLink_StateToString(int state) {
  if (state < 0 || state > DataLink_State_Error) return "Unknown";
  return s_StateNames[state];
}

const char* DataLink_ReadStateToString(int state) {
  if (state < 0 || state > DataLink_ReadState_CRCFailed) return "Unknown";
  return s_ReadStateNames[state];
}

static void ResetBuffer(DataLinkMessageBuffer* b) {
  b->kind = 0;
  b->length = 0;
  b->size = 0;
  b->sent = 0;
  // An idle link resets its buffers every pass; the large message is cleared
  // again only after it was handed out.
  if (b->messageClean) return;
  ComMessage_Clear(&b->message);
  b->message.proto = ComMessage_ProtoType_VOVI;
  b->messageClean = 1;
}

static uint16_t Get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

static void Put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// Writes kind, length and header CRC, and the body CRC for a non-empty body;
// the body is already at offset 5.
static void Frame(DataLinkMessageBuffer* b, uint8_t kind, uint16_t length) {
  b->kind = kind;
  b->length = length;
  b->frame[0] = kind;
  Put16(b->frame + 1, length);
  Put16(b->frame + 3, crc16(DATALINK_CRC_INIT, b->frame, 3));
  b->size = DATALINK_HEADER_SIZE;
  if (length > 0) {
    Put16(b->frame + DATALINK_HEADER_SIZE + length, crc16(DATALINK_CRC_INIT, b->frame + DATALINK_HEADER_SIZE, length));
    b->size = (uint16_t)(DATALINK_HEADER_SIZE + length + 2);
  }
  b->sent = 0;
}

int DataLink_Initialize(DataLink* link) {
  if (link == NULL) return -1;
  memset(link, 0, sizeof *link);
  link->state = DataLink_State_Idle;
  link->readState = DataLink_ReadState_Idle;
  link->receiveEnabled = 1;
  ResetBuffer(&link->rx);
  ResetBuffer(&link->tx);
  return 0;
}

int DataLink_InitializePtr(DataLink** out) {
  if (out == NULL) return -1;
  DataLink* link = (DataLink*)WAllocator_Alloc(sizeof(DataLink));
  if (link == NULL) return -1;
  DataLink_Initialize(link);
  *out = link;
  return 0;
}

int DataLink_Setup(DataLink* link, const DataLinkCarrier* carrier) {
  if (link == NULL) return -1;
  if (carrier != NULL) link->carrier = *carrier;
  else memset(&link->carrier, 0, sizeof link->carrier);
  if (link->carrier.connect == NULL) link->state = DataLink_State_Connected;
  return 0;
}

int DataLink_SetupTCP(DataLink* link, TCPClient* client) {
  DataLinkCarrier c;
  memset(&c, 0, sizeof c);
  c.context = client;
  c.connect = DataLink_TCPConnect;
  c.read = DataLink_TCPRead;
  c.write = DataLink_TCPWrite;
  c.disconnect = DataLink_TCPDisconnect;
  return DataLink_Setup(link, &c);
}

// A whole, valid frame is in the receive buffer.
static void Complete(DataLink* link, uint64_t now) {
  DataLinkMessageBuffer* rx = &link->rx;
  link->framesReceived++;
  link->receiveDeadline = now + DATALINK_SILENCE_MS;
  switch (rx->kind) {
    case DATALINK_KIND_SEND_REQUEST: link->sendRequestReceived = 1; break;
    case DATALINK_KIND_SEND_GRANT: link->sendGrantReceived = 1; break;
    case DATALINK_KIND_DATA:
      if (rx->length > 0 && link->upper.MessageReceived != NULL) {
        // Handed up in place: the message is valid only during the call.
        ComMessage* m = &rx->message;
        rx->messageClean = 0;
        ComMessage_Clear(m);
        m->proto = ComMessage_ProtoType_VOVI;
        m->state = ComMessage_State_RECEIVED;
        m->time = now;
        Buffer_Set(&m->body, rx->frame, DATALINK_FRAME_SIZE);
        Buffer_ForwardWrite(&m->body, (uint32_t)(DATALINK_HEADER_SIZE + rx->length));
        Buffer_ForwardRead(&m->body, DATALINK_HEADER_SIZE);
        (void)link->upper.MessageReceived(link->upper.context, m, now);
      }
      break;
    default: break;
  }
}

static void SetReadState(DataLink* link, int state) {
  link->previousReadState = link->readState;
  link->readState = state;
}

static void Feed(DataLink* link, uint8_t byte, uint64_t now) {
  DataLinkMessageBuffer* rx = &link->rx;
  // States that consume no byte lead back to the preamble hunt.
  if (link->readState == DataLink_ReadState_CRCFailed || link->readState == DataLink_ReadState_Idle ||
      link->readState > DataLink_ReadState_CRCFailed || link->readState < 0)
    SetReadState(link, DataLink_ReadState_Preamble);
  switch (link->readState) {
    case DataLink_ReadState_Preamble:
      if (byte == DATALINK_KIND_DATA || byte == DATALINK_KIND_KEEPALIVE || byte == DATALINK_KIND_SEND_REQUEST ||
          byte == DATALINK_KIND_SEND_GRANT) {
        ResetBuffer(rx);
        rx->kind = byte;
        rx->frame[0] = byte;
        rx->size = 1;
        SetReadState(link, DataLink_ReadState_Header);
      }
      return;
    case DataLink_ReadState_Header: {
      rx->frame[rx->size++] = byte;
      if (rx->size < DATALINK_HEADER_SIZE) return;
      uint16_t crcIn = Get16(rx->frame + 3);
      uint16_t crcCalc = crc16(DATALINK_CRC_INIT, rx->frame, 3);
      if (crcIn != crcCalc) {
        NLOG(NLOG_ERR, "DataLink", "DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X", crcIn, crcCalc);
        link->errors++;
        SetReadState(link, DataLink_ReadState_CRCFailed);
        return;
      }
      rx->length = Get16(rx->frame + 1);
      if (rx->length > DATALINK_MAX_BODY) {
        NLOG(NLOG_WRN, "DataLink", "Warning! vOviLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u", DATALINK_MAX_BODY,
             (unsigned)rx->length);
        link->errors++;
        SetReadState(link, DataLink_ReadState_Idle);
        return;
      }
      if (rx->length == 0) {
        Complete(link, now);
        SetReadState(link, DataLink_ReadState_Idle);
        return;
      }
      SetReadState(link, DataLink_ReadState_Body);
      return;
    }
    case DataLink_ReadState_Body:
      rx->frame[rx->size++] = byte;
      if (rx->size == DATALINK_HEADER_SIZE + rx->length) SetReadState(link, DataLink_ReadState_CRC);
      return;
    case DataLink_ReadState_CRC: {
      rx->frame[rx->size++] = byte;
      if (rx->size < DATALINK_HEADER_SIZE + rx->length + 2) return;
      uint16_t crcIn = Get16(rx->frame + DATALINK_HEADER_SIZE + rx->length);
      if (crcIn != crc16(DATALINK_CRC_INIT, rx->frame + DATALINK_HEADER_SIZE, rx->length)) {
        NLOG(NLOG_ERR, "DataLink", "DataLink Body CRC Failed");
        link->errors++;
        SetReadState(link, DataLink_ReadState_CRCFailed);
        return;
      }
      rx->size = (uint16_t)(rx->size - 2);  // the CRC is not part of the body
      Complete(link, now);
      SetReadState(link, DataLink_ReadState_Idle);
      return;
    }
    default: SetReadState(link, DataLink_ReadState_Idle); return;
  }
}

// A keepalive into the empty transmit buffer when one is due.
static void Keepalive(DataLink* link, uint64_t now) {
  if (now < link->keepaliveDeadline) return;
  Frame(&link->tx, DATALINK_KIND_KEEPALIVE, 0);
  link->keepaliveDeadline = now + DATALINK_KEEPALIVE_MS;
}

// Next outgoing frame into the empty transmit buffer: the upper layer's
// message, else a keepalive when one is due.
static void NextOutgoing(DataLink* link, uint64_t now) {
  DataLinkMessageBuffer* tx = &link->tx;
  ResetBuffer(tx);
  // Nothing waits above (the common idle pass): the message record is neither
  // handed out nor, therefore, wiped again.
  if (!vOviUpperNeighbour_HasMessage(&link->upper)) {
    Keepalive(link, now);
    return;
  }
  ComMessage* m = &tx->message;
  tx->messageClean = 0;
  // The body room is exactly one frame body, so an upper layer cannot write
  // into the CRC bytes or past the frame.
  Buffer_Set(&m->body, tx->frame, DATALINK_HEADER_SIZE + DATALINK_MAX_BODY);
  Buffer_ForwardWrite(&m->body, DATALINK_HEADER_SIZE);
  if (link->upper.NextMessage(link->upper.context, m, now) == 1) {
    uint32_t written = m->body.length;
    if (m->body.data != tx->frame || written < DATALINK_HEADER_SIZE ||
        written - DATALINK_HEADER_SIZE > DATALINK_MAX_BODY) {
      NLOG(NLOG_ERR, "DataLink", "DataLink: outgoing body of %u bytes does not fit one frame (%i), dropped",
           (unsigned)(written >= DATALINK_HEADER_SIZE ? written - DATALINK_HEADER_SIZE : 0), DATALINK_MAX_BODY);
      link->errors++;
      Buffer_Free(&m->body);  // frees only memory the upper layer put there itself
      ResetBuffer(tx);
      return;
    }
    Frame(tx, DATALINK_KIND_DATA, (uint16_t)(written - DATALINK_HEADER_SIZE));
    link->keepaliveDeadline = now + DATALINK_KEEPALIVE_MS;
    link->sendGrantReceived = 0;
    return;
  }
  ResetBuffer(tx);
  Keepalive(link, now);
}

// Writes up to 200 pending bytes. Connected, NothingToDo (nothing pending),
// Timeout (stalled for 6000 ms) or Error (the carrier failed).
static int Write(DataLink* link, uint64_t now) {
  DataLinkMessageBuffer* tx = &link->tx;
  uint32_t pending = (uint32_t)(tx->size - tx->sent);
  if (pending == 0) {
    link->lastWriteProgress = now;
    return DataLink_State_NothingToDo;
  }
  if (link->carrier.write == NULL) {
    ResetBuffer(tx);
    return DataLink_State_Connected;
  }
  int count = pending > DATALINK_WRITE_CHUNK ? DATALINK_WRITE_CHUNK : (int)pending;
  int w = link->carrier.write(link->carrier.context, tx->frame + tx->sent, count);
  if (w > 0) {
    if (w > count) w = count;
    tx->sent = (uint16_t)(tx->sent + w);
    link->lastWriteProgress = now;
    if (tx->sent >= tx->size) {
      link->framesSent++;
      ResetBuffer(tx);
    }
    return DataLink_State_Connected;
  }
  if (w < 0) {
    NLOG(NLOG_WRN, "DataLink", "DataLink: write failed (%i), dropping the link", w);
    return DataLink_State_Error;
  }
  if (link->lastWriteProgress == 0) {
    link->lastWriteProgress = now;
  } else if (now >= link->lastWriteProgress + DATALINK_WRITE_STALL_MS) {
    NLOG(NLOG_WRN, "DataLink", "DataLink: no write progress for %u ms (%u bytes pending), dropping the link",
         (unsigned)(now - link->lastWriteProgress), (unsigned)pending);
    link->lastWriteProgress = 0;
    return DataLink_State_Timeout;
  }
  return DataLink_State_Connected;
}

static int ConnectedPass(DataLink* link, uint64_t now) {
  if (link->receiveDeadline == 0) {
    link->receiveDeadline = now + DATALINK_SILENCE_MS;
  } else if (now >= link->receiveDeadline) {
    NLOG(NLOG_WRN, "DataLink", "DataLink: nothing received for %u ms, reconnecting",
         (unsigned)(now - link->receiveDeadline + DATALINK_SILENCE_MS));
    return DataLink_State_Timeout;
  }
  link->readThisPass = 0;
  if (link->carrier.read != NULL && link->receiveEnabled) {
    uint8_t buffer[DATALINK_READ_SIZE];
    int n = link->carrier.read(link->carrier.context, buffer, DATALINK_READ_SIZE);
    if (n < 0) {
      // A closed or failed connection, not mere silence: reconnect now.
      NLOG(NLOG_WRN, "DataLink", "DataLink: read failed (%i), dropping the link", n);
      return DataLink_State_Error;
    }
    if (n > DATALINK_READ_SIZE) n = DATALINK_READ_SIZE;
    link->readThisPass = n > 0;
    for (int i = 0; i < n; i++) Feed(link, buffer[i], now);
    // The layer above may have asked for a reconnect while it handled a message.
    if (link->state != DataLink_State_Connected) return link->state;
  }
  int r;
  if (link->tx.size == link->tx.sent) {
    link->lastWriteProgress = now;  // what the writer does with nothing pending
  } else {
    r = Write(link, now);
    if (r != DataLink_State_NothingToDo) return r;
  }
  NextOutgoing(link, now);
  if (link->tx.size == 0) return DataLink_State_Connected;
  r = Write(link, now);
  return r == DataLink_State_NothingToDo ? DataLink_State_Connected : r;
}

void DataLink_Work(DataLink* link, void* unused, uint64_t now) {
  (void)unused;
  if (link == NULL) return;
  if (link->waitUntil != 0) {
    if (now < link->waitUntil) return;
    link->waitUntil = 0;
  }
  link->previousState = link->state;
  int next;  // every state sets its successor
  switch (link->state) {
    case DataLink_State_Idle:
      next = link->carrier.connect != NULL ? DataLink_State_Connecting : DataLink_State_Connected;
      break;
    case DataLink_State_Connecting: {
      if (link->carrier.connect == NULL) {
        next = DataLink_State_Connected;
        break;
      }
      int r = link->carrier.connect(link->carrier.context);
      if (r == 0) {
        link->receiveDeadline = now + DATALINK_SILENCE_MS;
        link->lastWriteProgress = now;
        SetReadState(link, DataLink_ReadState_Idle);
        link->connects++;
        if (link->connectFailures > 1)
          NLOG(NLOG_WRN, "DataLink", "DataLink: connected after %u refused connects", (unsigned)link->connectFailures);
        link->connectFailures = 0;
        NLOG(NLOG_INF, "DataLink", "DataLink: connected");
        next = DataLink_State_Connected;
      } else if (r == 1) {
        next = DataLink_State_Disconnect;
      } else if (r == 2) {
        link->waitUntil = now + DATALINK_CONNECT_RETRY_MS;
        next = DataLink_State_Connecting;
      } else {
        // One line for a run of refusals; the pause before the next grows.
        if (link->connectFailures == 0) NLOG(NLOG_WRN, "DataLink", "DataLink: connect failed (%i)", r);
        if (link->connectFailures < UINT32_MAX) link->connectFailures++;
        next = DataLink_State_Error;
      }
      break;
    }
    case DataLink_State_Connected: next = ConnectedPass(link, now); break;
    case DataLink_State_NothingToDo: next = DataLink_State_Connected; break;
    case DataLink_State_Disconnect:
      if (link->carrier.disconnect != NULL) link->carrier.disconnect(link->carrier.context);
      next = DataLink_State_Disconnected;
      break;
    case DataLink_State_Disconnected: {
      uint64_t pause = DATALINK_RECONNECT_PAUSE_MS;
      for (uint32_t i = 1; i < link->connectFailures && pause < DATALINK_CONNECT_BACKOFF_MAX_MS; i++) pause *= 2;
      link->waitUntil = now + (pause < DATALINK_CONNECT_BACKOFF_MAX_MS ? pause : DATALINK_CONNECT_BACKOFF_MAX_MS);
      link->sendRequestReceived = 0;
      link->sendGrantReceived = 0;
      ResetBuffer(&link->rx);
      ResetBuffer(&link->tx);
      link->receiveDeadline = 0;
      SetReadState(link, DataLink_ReadState_Idle);
      next = DataLink_State_Idle;
      break;
    }
    case DataLink_State_Timeout:
    case DataLink_State_Error:
      link->waitUntil = now + DATALINK_FAILURE_PAUSE_MS;
      next = DataLink_State_Disconnect;
      break;
    default:
      // An unknown state is an error like any other.
      next = DataLink_State_Error;
      break;
  }
  link->state = next;
  if (link->carrier.workHook != NULL) link->carrier.workHook(link->carrier.context, NULL, now);
}

void DataLink_Reconnect(DataLink* link) {
  if (link == NULL) return;
  if (link->state == DataLink_State_Connecting || link->state == DataLink_State_Connected ||
      link->state == DataLink_State_NothingToDo) {
    link->waitUntil = 0;
    link->state = DataLink_State_Disconnect;
  }
}

void DataLink_Dispose(DataLink* link) {
  if (link == NULL) return;
  if (link->carrier.disconnect != NULL) link->carrier.disconnect(link->carrier.context);
  link->waitUntil = 0;
  link->receiveDeadline = 0;
  link->state = DataLink_State_Idle;
  link->readState = DataLink_ReadState_Idle;
  ResetBuffer(&link->rx);
  ResetBuffer(&link->tx);
  memset(&link->carrier, 0, sizeof link->carrier);
}

void DataLink_DisposePtr(DataLink** link) {
  if (link == NULL || *link == NULL) return;
  DataLink_Dispose(*link);
  WAllocator_Free(*link);
  *link = NULL;
}

// --- TCPClient adapters ------------------------------------------------------

int DataLink_TCPConnect(void* context) {
  TCPClient* client = (TCPClient*)context;
  int r = TCPClient_Connect(client);
  if (r != TRANSPORT_CONNECT_READY) return r;
  // TCPClient reports success once the connect is started; wait for its end.
  int s = Socket_ConnectState(client->socket);
  if (s == 1) return TRANSPORT_CONNECT_READY;
  if (s == 0) return TRANSPORT_CONNECT_PENDING;
  return TRANSPORT_CONNECT_FAILED;
}

int DataLink_TCPRead(void* context, void* buffer, int size) {
  TCPClient* client = (TCPClient*)context;
  if (client == NULL || client->socket == NULL || buffer == NULL || size < 0) return -1;
  int fd = Socket_GetFD(client->socket);
  if (fd < 0) return -1;
  if (size == 0) return 0;
  // An idle connection is looked at only when the worker's sleep saw it ready.
  if (!StateMachineWorker_ReadReady(fd)) return 0;
  ssize_t n = recv(fd, buffer, (size_t)size, MSG_DONTWAIT);
  if (n > 0) return (int)n;
  if (n == 0) return -1;  // the peer closed the connection
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int DataLink_TCPWrite(void* context, const void* data, int length) {
  return TCPClient_Write((TCPClient*)context, data, length);
}

int DataLink_TCPDisconnect(void* context) { return TCPClient_Disconnect((TCPClient*)context); }
