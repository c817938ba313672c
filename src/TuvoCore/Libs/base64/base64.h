#pragma once
// Standard base64 (padded with '=') and the system's own URL-safe escaping of
// base64 text ('+' -> '-', '/' -> '.', '=' -> '_').
#include <cstdint>

extern const char* global_base64_chars;

// Padded encoded length of n bytes.
int base64_length(int n);

// Encodes n bytes into out with a NUL; the text length, or -1 when outSize is
// above 0 and leaves no room for the text and its NUL. outSize 0: unchecked.
int base64_encode_s(const void* data, int n, char* out, int outSize);
int base64_encode_w(const void* data, int n, char* out);

// Decodes the first n characters of text, up to the first '=' or non-base64
// character. The byte count, or -1 when outSize is above 0 and the bytes do not
// fit (nothing is written at or past out + outSize). No NUL is added.
int base64_decode_s(const char* text, int n, uint8_t* out, int outSize);
int base64_decode_w(const char* text, int n, uint8_t* out);

// 1 for letters, digits, '+' and '/'.
int base64_is_base64(int c);
// Index of c in the alphabet; 0 outside it.
int base64_findChar(int c);

// Copy text into out with the URL escaping applied (or undone); out may be text.
char* base64_escape_url(char* out, const char* text);
char* base64_unescape_url(char* out, const char* text);
