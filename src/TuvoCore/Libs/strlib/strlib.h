#pragma once
// Plain-text helpers on NUL-terminated texts.
#include <cstddef>

struct LinkedList;

// Lowers ASCII letters in place; returns text.
char* strToLower(char* text);
// Case-insensitive comparison: the difference of the first lowered bytes that differ (0 equal).
int strcmpi(const char* a, const char* b);
// As strcmpi over at most n characters, also folding the UTF-8 Å Ä Ö onto å ä ö.
int strncmpi(const char* a, const char* b, int n);
// Bytes of text[0..n) up to the end of its last whole UTF-8 character: where
// to end a text cut to n bytes (or one an older writer cut there) so that no
// split sequence is left for a JSON writer to refuse; unfinished characters
// at the end are all dropped, so a second cut changes nothing. Other faults
// are kept.
size_t strWholeChars(const char* text, size_t n);
// 1 when text ends with suffix.
int strEndsWith(const char* text, const char* suffix);
// Splits text in place at each separator; adds the start of each part to list
// (the parts point into text). The number of parts.
int strspl(char* text, const char* separator, struct LinkedList* list);
// Removes every occurrence of part in place; the new length.
int strtrim_all(char* text, const char* part);
// Removes repeated occurrences of part at both ends in place; the new length.
int strtrim(char* text, const char* part);
// Heap copy through the system allocator; NULL without memory.
char* strdup_(const char* text);
// Replaces the heap text *pointer by a copy of text (the old one is freed);
// unchanged on NULL arguments or a failed copy.
void strset(char** pointer, const char* text);
