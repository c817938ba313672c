// Seeds of the alarm store target: stored files of short ids and of ids at the
// file-name limit (plain and with two-byte characters), one whose "id" is not
// its name, the session's changes
// on them, a block's alarm created, driven and removed, saves that fail for a
// while and throttled batches, and a link in place of the folder before the
// start and after it.
#include <string>

#include "FuzzSeeds.h"

namespace {

const char kRaised[] = "{\"title\":\"Boiler\",\"alarming\":true,\"signed\":false,\"state\":true,\"counter\":2}";
const char kTree[] =
    "{\"title\":\"Hot\",\"delay\":0,\"eval_interval\":100,\"conditions\":{\"logic\":\"AND\",\"conditions\":[{\"point\":"
    "\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b.C\",\"operator\":\">\",\"value\":\"FLOAT(21.5)\"},{\"logic\":\"or\","
    "\"conditions\":[{\"point\":\"x.y\",\"operator\":\"~\",\"value\":\"BOOL(True)\"}]}]}}";

void Write() {
  const std::string files = std::string("boiler\t") + kRaised + "\n#249\t" + kRaised + "\n%124\t" + kRaised +
                            "\n#246\t" + kTree + "\ndyn\t{\"dynamic\":true,\"counter\":7,\"alarming\":true}\n" +
                            "named\t{\"id\":\"B-1\",\"alarming\":true,\"state\":true}\n";
  fuzz::WriteSeed("Alarms", "sign-block-long-ids",
                  files +
                      "==\nsign {\"id\":\"#249\"}\nblock {\"id\":\"#249\"}\nsign {\"id\":\"%124\"}\n"
                      "unblock {\"id\":\"boiler\"}\ntick 100\nunsign {\"id\":\"#249\"}\nsign {\"id\":\"B-1\"}\nlist {}\n");
  fuzz::WriteSeed("Alarms", "failing-saves",
                  files +
                      "==\nfail #249\nfail boiler\nsign {\"id\":\"#249\"}\nSign boiler\ntick 100\ntick 5000\n"
                      "block {\"id\":\"boiler\"}\ntick 5000\n");
  fuzz::WriteSeed("Alarms", "write-delete",
                  files +
                      "==\nwrite {\"id\":\"#246\",\"title\":\"T\",\"priority\":300,\"counter\":-1,\"delay\":5}\n"
                      "read {\"id\":\"#246\"}\ndelete {\"id\":\"boiler\"}\ndelete {\"id\":\"dyn\"}\n"
                      "block {\"id\":\"B-1\"}\ntick 100\ndelete {\"id\":\"B-1\"}\n"
                      "write {\"id\":\"#246\",\"conditions\":{\"logic\":\"OR\",\"conditions\":[]}}\ntick 200\n");
  fuzz::WriteSeed("Alarms", "dynamic",
                  files +
                      "==\ncreate {\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Block\",\"delay\":0}\n"
                      "create {\"id\":\"#249\",\"dynamic\":true}\ncreate {\"id\":\"%124\",\"dynamic\":true}\n"
                      "set dyn 1\ntick 100\ntick 1100\ntick 1200\nSign dyn\nBlock dyn\nremove dyn\n"
                      "create {\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Again\"}\nUnblock dyn\ntick 7000\n");
  fuzz::WriteSeed("Alarms", "owed-removal",
                  files +
                      "==\ncreate {\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Block\"}\nfail dyn\nBlock dyn\n"
                      "remove dyn\ntick 100\ncreate {\"id\":\"dyn\",\"dynamic\":true}\nUnblock dyn\nremove dyn\n"
                      "tick 5100\n");
  fuzz::WriteSeed("Alarms", "link-after-start",
                  files +
                      "==\nlink\nsign {\"id\":\"boiler\"}\nblock {\"id\":\"B-1\"}\ndelete {\"id\":\"B-1\"}\n"
                      "delete {\"id\":\"#249\"}\ncreate {\"id\":\"dyn\",\"dynamic\":true}\nBlock dyn\n"
                      "remove dyn\ntick 100\ntick 5100\nunlink\ntick 5100\ndelete {\"id\":\"B-1\"}\nlink\n"
                      "sign {\"id\":\"%124\"}\n");
  fuzz::WriteSeed("Alarms", "link-before-start",
                  files +
                      "==link\nlist {}\ndelete {\"id\":\"boiler\"}\ncreate {\"id\":\"dyn\",\"dynamic\":true}\n"
                      "Block dyn\ntick 100\nunlink\ntick 5100\n");
}

fuzz::SeedRegistration registration(Write);

}  // namespace
