// Seeds of the service registry target: stored settings files in the form the
// registry writes them (the same JSON writer and indentation), names at the
// length limit with two-byte characters, switches and settings writes on a
// card that refuses them for a while and the same requests again.
#include <jansson.h>

#include <cstdlib>
#include <string>

#include "FuzzSeeds.h"

namespace {

// A settings document as the registry writes it; its line breaks as 0x1e.
std::string Stored(int slot, bool enabled, const char* app) {
  json_t* doc = json_pack("{s:i,s:b,s:o}", "version", 1, "enabled", enabled ? 1 : 0, "app",
                          json_loads(app, 0, nullptr));
  char* text = json_dumps(doc, JSON_INDENT(1));
  std::string s = text != nullptr ? text : "";
  free(text);
  json_decref(doc);
  for (char& c : s)
    if (c == '\n') c = '\x1e';
  return std::to_string(slot) + "\t" + s + "\n";
}

void Write() {
  const std::string files = Stored(0, true, "{\"mode\":\"eco\",\"rights\":\"*#LR;\"}") +
                            Stored(1, false, "{\"normalised\":true,\"limits\":{\"low\":1,\"high\":9}}") +
                            Stored(2, true, "{}") + "3=D%40\n";
  fuzz::WriteSeed("Services", "refused-then-retried",
                  files +
                      "==\nfail 0\ndisable 0\nwrite 0 {\"mode\":\"comfort\"}\nfail 1\nenable 1\ntick 1000\n"
                      "pass 0\ndisable 0\nwrite 0 {\"mode\":\"comfort\"}\npass 1\nenable 1\nlist\n");
  fuzz::WriteSeed("Services", "settings-and-rights",
                  files +
                      "==\ntick 1000\nwrite 1 {\"limits\":{\"high\":12}}\nwrite 2 {\"refuse\":1}\n"
                      "write 3 {\"x\":1}\nfail 2\nrights 2 *#LRW;\nwrite 2 {\"a\":[1,2]}\npass 2\n"
                      "rights 2 *#LRW;\nwrite 2 {\"a\":[1,2]}\nread 2\nwrite 0 {\"nostart\":true}\n"
                      "disable 0\nenable 0\ntick 1000\ntick 1000\nlist\n");
  const std::string grant = "11111111-2222-4333-8444-555555555555#LRWCD;";
  fuzz::WriteSeed("Services", "refused-rights-in-settings",
                  files +
                      "==\nfail 0\nwrite 0 {\"rights\":\"" + grant + "\",\"mode\":\"comfort\"}\nread 0\n"
                      "write 0 {\"rights\":\"\"}\nfail 1\nwrite 1 {\"rights\":\"" + grant + "\"}\ntick 1000\n"
                      "pass 0\nwrite 0 {\"rights\":\"" + grant + "\",\"mode\":\"comfort\"}\npass 1\nlist\n");
  fuzz::WriteSeed("Services", "rights-over-settings-no-object",
                  std::string("0\t{\"version\":1,\"enabled\":true,\"app\":5}\n1\t{\"version\":1,\"enabled\":true,"
                              "\"app\":[]}\n==\nfail 0\nrights 0 11111111-2222-4333-8444-555555555555#LR;\npass 0\n"
                              "write 0 {}\nfail 1\nrights 1 \nwrite 1 {}\npass 1\nwrite 1 {}\nlist\n"));
  fuzz::WriteSeed("Services", "unusable-files",
                  std::string("0\t{\"version\":2,\"enabled\":false,\"app\":{\"x\":1}}\n1\t{\"version\":1,\"app\":{}}\n"
                              "2\t{\"version\":1,\"enabled\":fal\n3=Delta %31\n") +
                      "==\nlist\nfail 3\nenable 3\ndisable 3\npass 3\ndisable 3\ntick 1000\nlist\n");
}

fuzz::SeedRegistration registration(Write);

}  // namespace
