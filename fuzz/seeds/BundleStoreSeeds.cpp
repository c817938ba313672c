// Seeds of the bundle store target: step sequences (see BundleStore_fuzz.cpp)
// for a bundle kept under another bundle's name and installed over, links at
// the staging folder, an icon's name, the order file and "bundles" itself,
// and a card a power cut left mid-update.
#include <string>
#include <vector>

#include "FuzzSeeds.h"

namespace {

std::string Steps(const std::vector<std::vector<int>>& steps) {
  std::string out;
  for (const auto& s : steps)
    for (int b : s) out.push_back((char)b);
  return out;
}

void Write() {
  // put=0 plant=1 request=2 install=3 restart=4 live-link=5
  // contents: 0 A1, 1 A2, 2 B, 3 C, 4 cut A2, 5 junk, 6 a second name of card name a3;
  // names: 0 <A>, 1 <B>, 2 <C>, 3 x, 4 y.BUNDLE,
  // 5 replaced-<A>, 6 <A>.svg, 7 _order.json, 8 staged; methods: 0 list, 1 read, 2 getIcon,
  // 3 getBundle, 4 setOrder, 5 delete; ids: 0 A, 1 B, 2 C, 3 x
  const struct {
    const char* name;
    std::vector<std::vector<int>> steps;
  } seeds[] = {
      {"other-bundle-moved-aside", {{0, 2, 0, 0}, {3, 1, 0, 0}, {4, 0, 0, 0}, {2, 5, 1, 0}, {4, 0, 0, 0}}},
      {"other-bundle-own-name-taken", {{0, 2, 0, 0}, {0, 5, 1, 0}, {3, 1, 0, 0}, {4, 0, 0, 0}, {2, 5, 1, 0}}},
      {"update-over-other-bundle", {{0, 0, 3, 0}, {0, 2, 0, 0}, {3, 1, 1, 0}, {4, 0, 0, 0}}},
      {"icon-staging-link", {{0, 0, 0, 0}, {5, 0, 0, 0}, {2, 2, 0, 0}, {2, 5, 0, 0}, {4, 0, 0, 0}}},
      {"icon-name-link", {{0, 0, 0, 0}, {5, 1, 1, 0}, {2, 2, 0, 0}, {5, 0, 0, 0}, {2, 5, 0, 0}, {4, 0, 0, 0}}},
      {"power-cut-mid-update",
       {{0, 4, 0, 128}, {0, 0, 3, 0}, {0, 1, 5, 0}, {0, 1, 8, 0}, {4, 0, 0, 0}, {2, 0, 0, 0}, {3, 1, 1, 0}, {4, 0, 0, 0}}},
      {"bundles-a-link", {{0, 0, 3, 0}, {1, 0, 0, 0}, {2, 4, 0, 0}, {2, 5, 0, 0}, {3, 1, 0, 0}, {4, 0, 0, 0}}},
      {"bundle-name-a-link", {{1, 1, 2, 0}, {4, 0, 0, 0}, {3, 1, 0, 0}, {4, 0, 0, 0}, {2, 3, 0, 0}}},
      {"order-links", {{0, 0, 0, 0}, {5, 4, 1, 0}, {5, 5, 1, 0}, {2, 4, 0, 0}, {2, 0, 0, 0}}},
      {"move-cut-short", {{0, 2, 0, 0}, {0, 6, 1, 0}, {0, 6, 5, 0}, {3, 1, 0, 0}, {4, 0, 0, 0}, {3, 1, 1, 0}}},
      {"links-then-uploads",
       {{0, 2, 4, 0}, {2, 3, 1, 0}, {5, 7, 1, 0}, {3, 0, 0, 0}, {5, 6, 0, 0}, {3, 1, 1, 0}, {2, 3, 1, 0}, {4, 0, 0, 0}}},
  };
  for (const auto& s : seeds) fuzz::WriteSeed("BundleStore", s.name, Steps(s.steps));
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
