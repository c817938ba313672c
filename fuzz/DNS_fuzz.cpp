// Replies from a DNS server and multicast DNS responses heard on the network.
//
// Input: byte 0 picks the reader. Even: one unicast reply to the resolver
// client (Tuvo_DNSClient_ParseResponse and the cache update of
// Tuvo_DNSClient_HandleResponse, with two names waiting under the reply's id).
// Odd: one mDNS message, read record by record and question by question, its
// TXT data searched, and folded into a service browser's table (no sockets).
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Mdns/Mdns_Browser.h"
#include "Mdns/Mdns_Records.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"
#include "WAllocator/WAllocator.h"

namespace {

void Unicast(const uint8_t* msg, size_t size) {
  int length = (int)(size > TUVO_DNSCLIENT_MAX_DATAGRAM ? TUVO_DNSCLIENT_MAX_DATAGRAM : size);
  Tuvo_DNSClient_Response response;
  if (Tuvo_DNSClient_ParseResponse(msg, length, &response) == 0) {
    Tuvo_DNSClient_PrintHeader(&response.header);
    Tuvo_DNSClient_PrintAnswer(&response.answer);
  }
  int offset = 0;
  Tuvo_DNSClient_Header header;
  Tuvo_DNSClient_Question question;
  if (Tuvo_DNSClient_ParseHeader(msg, length, &offset, &header) == 0 &&
      Tuvo_DNSClient_ParseQuestion(msg, length, &offset, &question) == 0)
    Tuvo_DNSClient_PrintQuestion(&question);

  Tuvo_DNSClient* client = (Tuvo_DNSClient*)WAllocator_Calloc(sizeof(Tuvo_DNSClient));
  client->socket = -1;
  uint16_t id = length >= 2 ? (uint16_t)(msg[0] << 8 | msg[1]) : 0;
  const char* hosts[] = {"router.example", "ntp.example"};
  for (const char* host : hosts) {
    Tuvo_DNSClient_Item* item = Tuvo_DNSClient_NewItem(client, host, 1000);
    item->state = TUVO_DNS_ITEM_QUERY;
    item->queryId = id++;
  }
  Tuvo_DNSClient_HandleResponse(client, msg, length, 2000);
  for (auto& item : client->cache) Tuvo_DNSClient_DisposeItem(&item);
  WAllocator_Free(client);
}

void Multicast(const uint8_t* msg, size_t size) {
  uint32_t length = (uint32_t)(size > MDNS_PACKET_SIZE ? MDNS_PACKET_SIZE : size);
  DNS_Reader reader;
  if (DNS_Query_Begin(&reader, msg, length) == 0) {
    DNS_Question q;
    for (int i = 0; i < 64 && DNS_Query_NextQuestion(&reader, &q) == 1; i++) {
    }
  }
  if (DNS_Query_Begin(&reader, msg, length) == 0) {
    DNS_Record r;
    for (int i = 0; i < 128 && DNS_Reader_NextRecord(&reader, &r) == 1; i++) {
      if (r.type == DNS_TYPE_TXT && r.txt != nullptr) {
        const char* value;
        uint32_t valueLength;
        DNS_TXT_Find(r.txt, r.txtLength, "id", &value, &valueLength);
        DNS_TXT_Find(r.txt, r.txtLength, "path", &value, &valueLength);
      }
    }
  }
  // Every offset may be where a compressed name starts.
  char name[DNS_NAME_MAX + 1];
  for (uint32_t at = 12; at < length && at < 64; at++) DNS_ParseName(msg, length, at, name, sizeof name);

  static Mdns_Browser browser;  // large; the table is cleared for every input
  Mdns_Browser_Init(&browser);
  Mdns_Browser_Tick(&browser, 100);
  Mdns_Browser_HandleResponse(&browser, msg, length);
  Mdns_Browser_HandleResponse(&browser, msg, length);  // the same answer again refreshes
  for (int i = 0; i < Mdns_Browser_Count(&browser); i++) {
    const Mdns_BrowserEntry* e = Mdns_Browser_Get(&browser, i);
    if (e != nullptr) Mdns_Browser_FindByHost(&browser, e->host);
  }
  Mdns_Browser_Tick(&browser, 100 + 4500);
  Mdns_Browser_Tick(&browser, 0xFFFFFFF0u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size == 0) return 0;
  std::string copy((const char*)data + 1, size - 1);
  if (data[0] & 1)
    Multicast((const uint8_t*)copy.data(), copy.size());
  else
    Unicast((const uint8_t*)copy.data(), copy.size());
  return 0;
}
