// Seeds of the request-head target: the download server's listing and build
// addresses as the update module writes them, a file-server upload address, a
// device call with a query, a header as the analytic upload sends it, and the
// addresses that once made extra header lines or a second request.
#include <string>

#include "FuzzSeeds.h"
#include "ota/OTA.h"

namespace {

std::string Input(int request, const std::string& url, const std::string& name, const std::string& value,
                  const std::string& user) {
  std::string in(1, (char)request);
  in += (char)(url.size() >> 8);
  in += (char)(url.size() & 0xFF);
  in += url;
  in += (char)name.size();
  in += name;
  in += (char)value.size();
  in += value;
  return in + user;
}

void Write() {
  char listing[512], build[512];
  if (OTA_ListingURL("stable", listing, sizeof listing) != 0 || OTA_BuildURL("stable", 132401, build, sizeof build) != 0)
    return;
  const std::string files = "https://files.example:8443/store/5f1c.bundle?key=00112233445566778899aabbccddeeff";
  fuzz::WriteSeed("HTTPRequest", "listing", Input(0, listing, "Accept", "application/json", ""));
  fuzz::WriteSeed("HTTPRequest", "build-download", Input(7, build, "", "", ""));
  fuzz::WriteSeed("HTTPRequest", "upload-put", Input(6, files, "X-Tuvo-Id", "VQX01", "bundle bytes"));
  fuzz::WriteSeed("HTTPRequest", "device-call",
                  Input(1, "http://admin:pw@192.168.33.20/relay/0?turn=on", "X-Extra", "a\tb", "admin"));
  fuzz::WriteSeed("HTTPRequest", "digest-retry", Input(2, "http://10.0.0.5/rpc/Shelly.GetStatus?id=0", "", "nonce1",
                                                       "admin"));
  fuzz::WriteSeed("HTTPRequest", "post-body",
                  Input(4, "http://booking.example:8080/api", "Content-Type", "application/json",
                        "{\"method\":\"GetResourceData\"}"));
  fuzz::WriteSeed("HTTPRequest", "stream", Input(5, "http://127.0.0.1:9/upload?part=1", "", "", "0123456789"));
  fuzz::WriteSeed("HTTPRequest", "injected-header", Input(7, files + "\r\nX-Injected: yes", "", "", ""));
  fuzz::WriteSeed("HTTPRequest", "second-request",
                  Input(0, "http://files.example/a HTTP/1.1\r\nHost: x\r\n\r\nGET /b", "X-A", "v\r\nX-B: w",
                        "u\r\nX-C: z"));
  fuzz::WriteSeed("HTTPRequest", "nul-in-url", Input(0, std::string("http://files.example/a\0\r\nX: y", 29), "", "", ""));
}

fuzz::SeedRegistration s_registration(Write);

}  // namespace
