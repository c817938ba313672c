#pragma once
// A minimal strptime: %Y %y %m %d %e %H %M %S read digit runs, %b %B %h and
// %a %A read three letters of an English name (no match: nothing consumed),
// %% a percent sign; other characters must match exactly (no white space
// skipping). Fields the pattern does not name are left as they were.
#include <ctime>

// Pointer into text after the match (the rest need not be empty), or NULL when
// the text does not match, for an unknown directive, a number beyond an int,
// or a NULL argument.
const char* my_strptime(const char* text, const char* format, struct tm* tm);
