#pragma once
// Case conversion of UTF-8 text: ASCII letters plus the Swedish Å Ä Ö <-> å ä ö.

// In place; the number of characters changed.
int toLowerCase(char* text);
int toUpperCase(char* text);
// Converts the character at *position and advances it (2 for Å Ä Ö / å ä ö,
// else 1); adds 1 to *counter (when given) for a changed character.
void caseLowerLookupChar(char** position, int* counter);
void caseUpperLookupChar(char** position, int* counter);
