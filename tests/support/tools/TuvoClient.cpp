// One request to a controller through the router stand-in, as an owner's app
// sends it; the reply's JSON goes to standard output.
//
//   TuvoClient [--host 127.0.0.1] [--port 8080] [--network ID] [--device ID]
//              [--function VALUE] [--channel VALUE] [--encrypt]
//              [--sign KEYFILE.private] [--timeout MS] [--verbose] METHOD [JSON]
//
// IDs are bare uuids or text forms such as "UUID(...)"; VALUE is a text form
// ("STRING(Core)", default function) or a plain word taken as a STRING. Without
// --device the request goes to every member of the network (the default cloud
// network 0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38). --encrypt fetches the device's
// public key ("PubKey") and opens an encrypted session first. --sign signs the
// request with a private-key record (plain or locked with this machine's wrap
// key). Exit code: 0 a reply came, 1 bad use or no connection, 2 no reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Communication/ComPrivateKey.h"
#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"

using namespace tuvotest;

static int Usage() {
  fprintf(stderr,
          "usage: TuvoClient [--host H] [--port N] [--network ID] [--device ID] [--function VALUE]\n"
          "                  [--channel VALUE] [--encrypt] [--sign KEYFILE] [--timeout MS] [--verbose] METHOD [JSON]\n");
  return 1;
}

// A text form, a bare uuid, or (for functions and channels) a plain word.
static bool ReadValue(const std::string& text, bool wordIsString, ComValue* out) {
  ComValue v = ParseValue(text);
  if (Present(v)) {
    *out = v;
    return true;
  }
  v = ParseValue("UUID(" + text + ")");
  if (Present(v)) {
    *out = v;
    return true;
  }
  if (wordIsString && !text.empty() && text.find('(') == std::string::npos) {
    ComValue_SetString(out, text.c_str(), 1);
    return true;
  }
  return false;
}

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", method, json = "{}", signPath;
  uint16_t port = 8080;
  int timeout = 5000;
  bool encrypt = false, verbose = false;
  SessionTarget t;
  ComValue network = DefaultCloudNetwork();
  ComValue_SetString(&t.function, "Core", 0);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--host" && more) host = argv[++i];
    else if (a == "--port" && more) port = (uint16_t)atoi(argv[++i]);
    else if (a == "--timeout" && more) timeout = atoi(argv[++i]);
    else if (a == "--encrypt") encrypt = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--sign" && more) signPath = argv[++i];
    else if (a == "--network" && more) {
      if (!ReadValue(argv[++i], false, &network)) return Usage();
    } else if (a == "--device" && more) {
      if (!ReadValue(argv[++i], false, &t.device)) return Usage();
    } else if (a == "--function" && more) {
      if (!ReadValue(argv[++i], true, &t.function)) return Usage();
    } else if (a == "--channel" && more) {
      if (!ReadValue(argv[++i], true, &t.channel)) return Usage();
    } else if (a.rfind("--", 0) == 0) return Usage();
    else if (method.empty()) method = a;
    else json = a;
  }
  if (method.empty()) return Usage();

  ComPrivateKey signKey;
  ClientSigner signer;
  bool signing = !signPath.empty();
  if (signing) {
    ComPrivateKey_Initialize(&signKey, nullptr, 0);
    if (ComPrivateKey_LoadFromFile(&signKey, signPath.c_str()) != 0 ||
        (signer.key = ComPrivateKey_SoftUnlock(&signKey)) == nullptr) {
      fprintf(stderr, "TuvoClient: cannot use the key %s\n", signPath.c_str());
      return 1;
    }
    memcpy(signer.uuid, signKey.uuid.data, 16);
  }

  TestClient client;
  client.SetNetwork(network);
  if (verbose)
    client.SetTap([](const WireMessage& m) {
      fprintf(stderr, "< type %u from %s method %s (%zu bytes)\n", m.type, ValueText(m.src).c_str(),
              ValueText(m.method).c_str(), m.body.size());
    });
  if (!client.Connect(port, host)) {
    fprintf(stderr, "TuvoClient: no connection to %s:%u\n", host.c_str(), port);
    return 1;
  }
  client.Join(network);
  client.Poll(50);
  ClientReply reply;
  bool ok;
  if (encrypt) {
    std::string record;
    int code = 0;
    if (!client.PubKey(t, &record, timeout)) {
      fprintf(stderr, "TuvoClient: no public key came back\n");
      return 2;
    }
    if (!client.Encrypt(t, record, signing ? &signer : nullptr, &code, timeout)) {
      fprintf(stderr, "TuvoClient: the encrypted session was refused (code %d)\n", code);
      return 2;
    }
    ok = client.EncryptedRequest(t.channel, method, json, &reply, timeout, signing ? &signer : nullptr);
    client.ReleaseEncryption();
    client.Poll(20);
  } else {
    ok = client.Request(t, method, json, &reply, timeout, signing ? &signer : nullptr);
  }
  if (signing) ComPrivateKey_Dispose(&signKey);
  if (!ok) {
    fprintf(stderr, "TuvoClient: no reply within %d ms\n", timeout);
    return 2;
  }
  if (verbose)
    fprintf(stderr, "reply from %s%s\n", ValueText(reply.message.src).c_str(),
            reply.decrypted ? " (decrypted)" : "");
  if (!reply.json.empty()) printf("%s\n", reply.json.c_str());
  else printf("%s\n", Hex(reply.message.body).c_str());
  return 0;
}
