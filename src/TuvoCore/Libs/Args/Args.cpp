#include "Args/Args.h"

#include <cstring>

#include "WAllocator/WAllocator.h"

Args g_Args;

static int Args_AddSpan(const char* name, size_t nameLen, const char* value, size_t valueLen) {
  ArgsEntry* e = (ArgsEntry*)WAllocator_Alloc(sizeof(ArgsEntry) + nameLen + 1 + valueLen + 1);
  if (e == NULL) return -1;
  char* text = (char*)(e + 1);
  memcpy(text, name, nameLen);
  text[nameLen] = 0;
  memcpy(text + nameLen + 1, value, valueLen);
  text[nameLen + 1 + valueLen] = 0;
  e->name = text;
  e->value = text + nameLen + 1;
  if (LinkedList_AddLast(&g_Args.entries, e) != 0) {
    WAllocator_Free(e);
    return -1;
  }
  return 0;
}

int Args_Add(const char* name, const char* value) {
  if (name == NULL) return -1;
  if (value == NULL) value = "";
  return Args_AddSpan(name, strlen(name), value, strlen(value));
}

// Splits at the first '=', or when there is none at the first ':'.
static int Args_AddElement(const char* element) {
  const char* sep = strchr(element, '=');
  if (sep == NULL) sep = strchr(element, ':');
  if (sep == NULL) return Args_AddSpan(element, strlen(element), "", 0);
  return Args_AddSpan(element, (size_t)(sep - element), sep + 1, strlen(sep + 1));
}

int Args_Init(int argc, char** argv) {
  Args_Dispose();
  const char* app = (argc > 0 && argv != NULL && argv[0] != NULL) ? argv[0] : ARGS_DEFAULT_APP_PATH;
  int rc = Args_Add("app_path", app);
  for (int i = 0; argv != NULL && i < argc; i++) {
    if (argv[i] == NULL) break;
    if (Args_AddElement(argv[i]) != 0) rc = -1;
  }
  return rc;
}

ArgsEntry* Args_Get(const char* name) {
  if (name == NULL) return NULL;
  for (LinkedListNode* n = g_Args.entries.first; n != NULL; n = n->next) {
    ArgsEntry* e = (ArgsEntry*)n->item;
    if (strcmp(e->name, name) == 0) return e;
  }
  return NULL;
}

const char* Args_Read(const char* name) {
  ArgsEntry* e = Args_Get(name);
  return e != NULL ? e->value : g_Args.empty;
}

int Args_Exist(const char* name) { return Args_Get(name) != NULL ? 1 : 0; }

void Args_Dispose(void) {
  ArgsEntry* e;
  while ((e = (ArgsEntry*)LinkedList_RemoveFirst(&g_Args.entries)) != NULL) WAllocator_Free(e);
  LinkedList_Dispose(&g_Args.entries);
  g_Args.empty[0] = 0;
}
