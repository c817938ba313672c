// Seeds of the storage-migration target: a card as an older release left it
// (wrap key, certificates with the device's own key, ownership files), the
// same after a run cut off half-way, a certificate past a megabyte and one
// with a name of 255 bytes, a certificate that can never be copied, keep-lists
// with and without the lines, and links and fifos on both sides.
#include <string>
#include <vector>

#include "FuzzSeeds.h"
#include "FuzzSupport.h"

namespace {

// Places and kinds as the target reads them.
enum { CARD = 0, CARD_CERTS = 1, ETC = 2, ETC_TUVO = 3, ETC_CERTS = 4, BESIDE = 5 };
enum { FILE_ = 0, BIG = 1, FOLDER = 2, LINK_FILE = 3, LINK_DIR = 4, LINK_NAMED = 5, FIFO = 6 };
// Well-known names (the target's table).
enum {
  N_KEY = 0, N_PRIVATE, N_PUBLIC, N_TRUST, N_TRUST_BAK, N_TRUST_TMP, N_CERTS, N_TUVO, N_WRAP, N_CONF,
  N_CONF_TMP, N_WRAP_SCRATCH, N_PRIVATE_SCRATCH, N_TRUST_SCRATCH, N_VERIFIER, N_HIDDEN, N_A, N_A_SCRATCH
};

struct Seed {
  std::string bytes;
  explicit Seed(bool mac) : bytes(1, mac ? 1 : 0) {}
  Seed& Add(int place, int kind, int known, const std::string& content = "", bool stretched = false, int mode = 0) {
    bytes.push_back((char)place);
    bytes.push_back((char)(kind | mode << 3));
    bytes.push_back((char)(0x80 | (stretched ? 0x40 : 0) | known));
    fuzz::PutU16(bytes, (uint16_t)content.size());
    bytes += content;
    return *this;
  }
  Seed& Named(int place, int kind, const std::string& name, const std::string& content = "") {
    bytes.push_back((char)place);
    bytes.push_back((char)kind);
    bytes.push_back((char)name.size());
    bytes += name;
    fuzz::PutU16(bytes, (uint16_t)content.size());
    bytes += content;
    return *this;
  }
};

std::string Key() {
  std::string k;
  for (int i = 0; i < 32; i++) k.push_back((char)(0xA0 + i));
  return k;
}

Seed FullCard(bool mac) {
  Seed s(mac);
  s.Add(CARD, FILE_, N_KEY, Key())
      .Add(CARD_CERTS, FILE_, N_PRIVATE, "own-private")
      .Add(CARD_CERTS, FILE_, N_PUBLIC, "own-public")
      .Add(CARD_CERTS, FILE_, N_VERIFIER, "verifier")
      .Add(CARD_CERTS, FILE_, N_HIDDEN, "hidden")
      .Add(CARD, FILE_, N_TRUST, "OTR1-record")
      .Add(CARD, FILE_, N_TRUST_BAK, "OTR1-previous");
  return s;
}

void Write() {
  const char* t = "StorageMigrate";
  fuzz::WriteSeed(t, "empty", std::string(1, 1));
  fuzz::WriteSeed(t, "full-card", FullCard(true).bytes);
  fuzz::WriteSeed(t, "full-card-no-mac", FullCard(false).bytes);
  fuzz::WriteSeed(t, "interrupted",
                  FullCard(true)
                      .Add(ETC, FILE_, N_WRAP_SCRATCH, "half")
                      .Add(ETC_CERTS, FILE_, N_VERIFIER, "verifier")
                      .Add(ETC_CERTS, FILE_, N_PRIVATE_SCRATCH, "own-p")
                      .bytes);
  fuzz::WriteSeed(t, "flash-present",
                  FullCard(true)
                      .Add(ETC, FILE_, N_WRAP, std::string(32, 'N'))
                      .Add(ETC_CERTS, FILE_, N_PRIVATE, "flash-private")
                      .Add(ETC_TUVO, FILE_, N_TRUST, "flash-record")
                      .bytes);
  fuzz::WriteSeed(t, "big-and-long-names",
                  FullCard(true)
                      .Add(CARD_CERTS, BIG, N_A, "0123456789abcdef")
                      .Add(CARD_CERTS, FILE_, N_VERIFIER, "long", true)
                      .Named(CARD_CERTS, FILE_, std::string(100, 'n') + "\xc3\xa9", "two-byte")
                      .bytes);
  fuzz::WriteSeed(t, "stuck-certificate",
                  FullCard(true).Add(CARD_CERTS, FILE_, N_A, "stuck").Add(ETC_CERTS, FOLDER, N_A_SCRATCH).bytes);
  fuzz::WriteSeed(t, "links-and-fifos",
                  Seed(true)
                      .Add(CARD, FILE_, N_KEY, Key().substr(0, 5))
                      .Add(CARD, LINK_FILE, N_TRUST)
                      .Add(CARD, FILE_, N_TRUST_BAK, "OTR1-previous")
                      .Add(ETC_TUVO, LINK_FILE, N_TRUST_BAK)
                      .Add(CARD_CERTS, FOLDER, N_A)
                      .Add(CARD_CERTS, FIFO, N_PUBLIC)
                      .Add(CARD_CERTS, FILE_, N_PRIVATE, "own-private")
                      .Add(ETC, FIFO, N_CONF)
                      .Named(ETC_CERTS, LINK_NAMED, "dangling", "nothing-here")
                      .bytes);
  fuzz::WriteSeed(t, "linked-flash-folder", FullCard(true).Add(ETC, LINK_DIR, N_TUVO).bytes);
  fuzz::WriteSeed(t, "linked-card-certs", Seed(true).Add(CARD, LINK_DIR, N_CERTS).bytes);
  fuzz::WriteSeed(t, "file-in-place-of-flash-folder", FullCard(true).Add(ETC_TUVO, FILE_, N_CERTS, "x").bytes);
  const std::vector<std::pair<const char*, std::string>> lists = {
      {"keep-no-newline", "/overlay/x"},
      {"keep-present-blanks", "  /etc/tuvo/ \t\r\n/etc/wrap.key\n"},
      {"keep-one-missing", "/etc/wrap.key\n"},
      {"keep-prefix", "/etc/tuvo/certs\n"},
      {"keep-long-line", std::string(3000, ' ') + "x/etc/tuvo/\n\t/etc/wrap.key  "},
  };
  for (const auto& [name, text] : lists) fuzz::WriteSeed(t, name, Seed(true).Add(ETC, FILE_, N_CONF, text, false, 5).bytes);
  fuzz::WriteSeed(t, "keep-scratch-folder",
                  Seed(true).Add(ETC, FILE_, N_CONF, "/overlay/x\n").Add(ETC, FOLDER, N_CONF_TMP).bytes);
  fuzz::WriteSeed(t, "keep-linked",
                  Seed(true).Add(ETC, LINK_FILE, N_CONF).Add(ETC, LINK_FILE, N_CONF_TMP).Add(BESIDE, FILE_, N_A, "a").bytes);
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
