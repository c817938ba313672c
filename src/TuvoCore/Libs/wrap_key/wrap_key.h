#pragma once
// The device's 32-byte wrap key, which locks private-key records at rest. It
// lives in the global file "/etc/wrap.key" or, failing that, in "<base>.key"
// below the storage root (base: the key's uuid text).
#include <cstddef>
#include <cstdint>

#define WRAP_KEY_SIZE 32

// 0 key read; 1 no wrap-key file; -2 size not 32; -3 cannot open; -4 short read.
int wrap_key_read(const char* base, uint8_t key[WRAP_KEY_SIZE]);
// 0 an existing key was read; 1 a new random key was made (not stored yet);
// -1 no random bytes.
int wrap_key_generate(const char* base, uint8_t key[WRAP_KEY_SIZE]);
// 0 written; 1 the global file exists and is left alone; -1 no file could be
// created; -2 short write. The file is readable by its owner only and appears
// only whole: a scratch copy moved into place without replacing anything.
int wrap_key_write(const char* base, const uint8_t key[WRAP_KEY_SIZE]);
// The path of the file wrap_key_read would take, into out; NULL when neither
// exists.
const char* wrap_key_file(const char* base, char* out, size_t size);
