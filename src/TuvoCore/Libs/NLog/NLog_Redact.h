#pragma once
// Secrets never reach a log line: every formatted message passes through here
// before any sink sees it. Cut, each replaced by "***":
//   - the value of a "key=" query parameter ("?key=" or "&key=", any case), as
//     in the transfer links "%s?key=%s";
//   - key material written as hex: a word of 32 or more hex digits that mixes
//     digits and letters;
//   - a setup code: a word of 16 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
//     (either case) holding both a digit and a letter, or its display form of
//     four groups of four joined by '-'.
// Works in place and never allocates (it runs inside every log call).
#include <cstddef>

#define NLOG_REDACTED "***"

// text holds length characters (a NUL after them is kept in place). Returns the
// new length, never above the old one.
int NLog_Redact(char* text, int length);
