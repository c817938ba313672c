#pragma once
// The seed writer's interface for seeds kept beside their targets: a file under
// fuzz/seeds/ defines a function that writes its target's seeds with WriteSeed
// and registers it with a static SeedRegistration; "./fuzz.sh seeds" runs them
// all after the built-in ones.
#include <string>

namespace fuzz {

// Writes fuzz/corpus/<target>/seed-<name>; exits on failure.
void WriteSeed(const char* target, const char* name, const std::string& bytes);

struct SeedRegistration {
  explicit SeedRegistration(void (*writer)());
};

}  // namespace fuzz
