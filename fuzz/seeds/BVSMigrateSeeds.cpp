// Seeds of the booking-migration target: legacy folders as older controllers
// wrote them (a schedule with two resources, its customer names and cached
// bookings), with each thing that can stand at the calendar's folder, a
// calendar that exists already (new, connected, disconnected after its
// migration), and "calendars" or "bvs" themselves planted as links.
#include <string>

#include "FuzzSeeds.h"
#include "FuzzSupport.h"

namespace {

const char kCustomer[] = "dddddddd-1111-4222-8333-444444444444";
const char kRes1[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kRes2[] = "aaaaaaaa-0000-4000-8000-000000000002";
const char kId0[] = "cccccccc-1111-4222-8333-444444444441";

std::string Blob(const std::string& bytes) {
  std::string s;
  fuzz::PutU16(s, (uint16_t)bytes.size());
  return s + bytes;
}

std::string Customer() {
  return std::string("{\"version\":1,\"fetched\":1736900000000,\"customer\":{\"id\":\"") + kCustomer +
         "\",\"name\":\"Acme\"},\"resources\":[{\"id\":\"" + kRes1 + "\",\"name\":\"Hall\"},{\"id\":\"" + kRes2 +
         "\",\"name\":\"Gym\"}]}";
}

std::string Bookings() {
  return std::string(
             "{\"version\":1,\"synced\":1736931600000,\"from\":1736895600000,\"to\":1738105200000,\"list\":[{\"id\":"
             "\"bbbbbbbb-0000-4000-8000-000000000001\",\"resource\":\"") +
         kRes1 +
         "\",\"start\":1736935200000,\"end\":1736938800000,\"heat\":1,\"title\":\"Yoga\",\"created\":1736000000000},"
         "{\"id\":\"bbbbbbbb-0000-4000-8000-000000000002\",\"resource\":\"" +
         kRes2 + "\",\"start\":1737021600000,\"end\":1737025200000,\"heat\":-2,\"title\":\"Match\"}]}";
}

std::string Description(const char* bas, bool migrated) {
  return std::string("{\n \"version\": 1,\n \"id\": \"") + kId0 +
         "\",\n \"name\": \"Calendar\",\n \"created\": 1700000000123,\n \"revision\": 3,\n \"bas\": " + bas +
         ",\n \"txids\": [],\n \"userName\": false,\n \"migrated\": " + (migrated ? "true" : "false") + "\n}";
}

// One entry: id index, what stands at the calendar folder, the flag bits.
std::string Entry(int id, int at, int bits, const std::string& description = "") {
  std::string s(1, (char)(id | (at << 3) | bits));
  return s + Blob("") + Blob(Customer()) + Blob(Bookings()) + Blob(description);
}

void Write() {
  const int kTemplate = 0x40, kUpper = 4, kLegacyLink = 0x80;
  const char* names[8] = {"nothing", "link-folder", "link-file", "real", "file", "dangling", "link-inside", "none"};
  for (int at = 0; at < 7; at++)
    fuzz::WriteSeed("BVSMigrate", (std::string("at-") + names[at]).c_str(),
                    std::string(1, 0) + Entry(0, at, kTemplate, at == 3 ? Description("null", false) : ""));
  fuzz::WriteSeed("BVSMigrate", "upper-case", std::string(1, 0) + Entry(1, 0, kTemplate | kUpper));
  fuzz::WriteSeed("BVSMigrate", "disconnected", std::string(1, 0) + Entry(0, 3, kTemplate, Description("null", true)));
  const std::string bas = std::string("{\"provider\": \"default\", \"customer\": \"") + kCustomer +
                          "\", \"resources\": [\"" + kRes1 + "\"], \"daysAhead\": 7, \"synced\": 0}";
  fuzz::WriteSeed("BVSMigrate", "connected", std::string(1, 0) + Entry(0, 3, kTemplate, Description(bas.c_str(), true)));
  fuzz::WriteSeed("BVSMigrate", "broken-description", std::string(1, 0) + Entry(0, 3, kTemplate, "{broken"));
  fuzz::WriteSeed("BVSMigrate", "calendars-linked", std::string(1, 1) + Entry(0, 0, kTemplate) + Entry(2, 0, kTemplate));
  fuzz::WriteSeed("BVSMigrate", "bvs-linked", std::string(1, 2) + Entry(0, 0, kTemplate));
  fuzz::WriteSeed("BVSMigrate", "legacy-linked", std::string(1, 0) + Entry(3, 0, kTemplate | kLegacyLink));
  fuzz::WriteSeed("BVSMigrate", "four",
                  std::string(1, 0) + Entry(0, 1, kTemplate) + Entry(1, 0, kTemplate | kUpper) +
                      Entry(2, 3, kTemplate, Description("null", false)) + Entry(3, 6, kTemplate));
  std::string own(1, 0);
  own += (char)0;
  const std::string schedule = std::string("{\"version\":1,\"id\":\"") + kId0 + "\",\"customer\":\"" + kCustomer +
                               "\",\"resources\":[\"" + kRes2 + "\"],\"daysAhead\":400}";
  own += Blob(schedule) + Blob("") + Blob("{\"version\":1,\"synced\":1,\"from\":2,\"to\":1,\"list\":[]}") + Blob("");
  fuzz::WriteSeed("BVSMigrate", "own-schedule", own);
}

const fuzz::SeedRegistration kSeeds(Write);

}  // namespace
