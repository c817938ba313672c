#pragma once
// Secrets never reach a log line: every formatted message passes through here
// before any sink sees it. Cut, each replaced by "***":
//   - the value of a "key=" query parameter ("?key=" or "&key=", any case), as
//     in the transfer links "%s?key=%s";
//   - key material written as hex: a word of more than 64 hex digits that
//     mixes digits and letters (digests of up to 64 digits stay: lines name them);
//   - a PEM private-key block ("-----BEGIN ... PRIVATE KEY-----" to its END line);
//   - a setup code: a word of 16 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
//     (either case) holding both a digit and a letter, or its display form of
//     four groups of four joined by '-'; not a backup snapshot id (only digits,
//     'T' and 'Z', as in "20240501T000000Z").
// This is the last net only: code that formats a secret into a line masks it there.
// Uuids never match (their groups are shorter and joined by '-').
// Works in place and never allocates (it runs inside every log call).
#include <cstddef>

#define NLOG_REDACTED "***"
// Longest hex digest a line may show whole (SHA-256).
#define NLOG_REDACT_DIGEST_MAX 64

// text holds length characters (a NUL after them is kept in place). Returns the
// new length, never above the old one.
int NLog_Redact(char* text, int length);
