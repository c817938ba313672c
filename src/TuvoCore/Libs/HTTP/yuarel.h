#pragma once
// URL splitter: cuts a URL text into scheme, user, password, host, port, path,
// query and fragment. Every text points into the record's own copy of the URL.
// IPv6 literals in square brackets are not understood: the first ':' inside the
// brackets is taken as the start of the port.
#include <cstddef>
#include <cstdint>

struct yuarel {
  char* scheme;    // before "://"
  char* username;  // user information before '@', part before ':'
  char* password;  // part after ':'
  char* host;
  int32_t port;    // explicit port, else the scheme's default (after yuarel_init)
  char* path;      // after the first '/' behind the host, without that slash
  char* query;     // after '?'
  char* fragment;  // after '#'
  char* copy;      // owned copy of the URL, cut in place
};

struct yuarel_param {
  char* key;
  char* val;  // NULL when the part had no '='
};

// Clears the record, copies text and splits the copy; the port defaults to 443
// for "https" and 80 otherwise. 0; -1 NULL text, -2 fewer than 9 characters,
// -3 no memory, -4 the text does not parse (the copy is still held: release a
// failed record with yuarel_dispose like a good one). A text holding a control
// character or a blank (in any part) does not parse: percent-encode a blank.
int yuarel_init(struct yuarel* url, const char* text);
// The same for a text of the given length (bytes from a peer): a NUL within it
// does not parse either.
int yuarel_init_length(struct yuarel* url, const char* text, size_t length);
void yuarel_dispose(struct yuarel* url);
// Splits a writable text in place, without a copy and without port defaults. 0 or
// -1 (also for a control character or a blank).
int yuarel_parse(struct yuarel* url, char* text);
// Splits a path in place at '/', skipping empty segments; the part count, -1 for
// an empty or NULL path.
int yuarel_split_path(char* path, char** parts, int max);
// Splits a query in place at delimiter into (key, value) pairs cut at the first
// '='; the pair count, -1 for an empty or NULL query.
int yuarel_parse_query(char* query, char delimiter, struct yuarel_param* params, int max);
