#pragma once
// Hex parsing and printing of byte strings.
#include <cstddef>
#include <cstdint>

// The system's shared 4096-byte scratch text buffer (defined with wString);
// whatever is left in it is valid only until its next user.
#define STRING_BUFFER_SIZE 4096
extern char g_StringBuffer[STRING_BUFFER_SIZE];

// The value 0 to 15 of one hex digit of either case; -1 for any other character.
int hex_digit(char c);

// Parses hex byte pairs from the start of text, skipping ':' separators, until
// the text ends or maximum bytes are stored. A lone last character is not parsed.
// Returns the byte count (consumed, when given, gets the characters passed over),
// -1 on a pair that is not hex (consumed untouched).
int hex_parse_string(const char* text, uint8_t* out, int maximum, int* consumed);

// The same; with length 2 or more parsing also stops at length rounded down to
// even (0 or 1: only the text's end limits it).
int hex_parse(const char* text, int length, uint8_t* out, int maximum);

// As hex_parse, also skipping '-' separators.
int hex_parse_ex(const char* text, int length, uint8_t* out, int maximum);

// Lower-case hex of data in g_StringBuffer; NULL when it would not fit
// (2048 bytes or more). Copy the text before the buffer's next use.
const char* hex_toString(const void* data, size_t length);

// Debug dumps kept for call sites; they produce no output.
void hex_printf(const void* data, size_t length);
void hex_printf2(const void* data, size_t length);
void hex_printf_ex(const void* data, size_t length, const char* label);
