// ACL texts: the entry codec, the canonical form, the root ACL kept in the
// ownership record and the two group ACLs of "rights.groups.json".
#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"

#define TAG OWNERTRUST_TAG
#define SUBJECT_MAX 38  // a class prefix ("A-") and a uuid text
#define GROUPS_FILE_MAX 16384

static const char kLetters[] = "LRWCD";
static const char kWildcard[] = "00000000-0000-0000-0000-000000000000";
// What a group whose stored ACL could not be read answers: the wildcard
// subject denied everything, so every signer but an owner is refused.
static const char kDenyAll[] = "00000000-0000-0000-0000-000000000000#XXXXX;";

// ---------------------------------------------------------------------------
// codec

// Reads one entry from *pp: 1 when an entry was closed (by ';' or a sixth slot
// character; subject and slots may still be unusable), 0 at the end of the
// text or when an overlong subject abandons the scan. The subject comes back
// without its class prefix.
static int ScanEntry(const char** pp, char subject[SUBJECT_MAX + 1], int* subjectLength, char slots[5],
                     int* slotCount) {
  const char* p = *pp;
  int n = 0, k = 0;
  for (;;) {
    // subject
    for (;;) {
      char c = *p;
      if (c == 0) {
        *pp = p;
        return 0;
      }
      if (c == ';') {
        p++;
      } else if (c == '#') {
        p++;
        break;
      } else if (n < SUBJECT_MAX) {
        subject[n++] = c;
        p++;
      } else if (p[1] == '#') {
        p++;  // a 39th character right before '#' is dropped
      } else {
        *pp = p;
        return 0;  // a longer subject ends the parse
      }
    }
    // slots
    for (;;) {
      char c = *p;
      if (c == 0) {
        *pp = p;
        return 0;  // not closed: never delivered
      }
      p++;
      if (c == ';') break;
      if (k < 5) slots[k] = c;
      if (++k == 6) break;
    }
    break;
  }
  subject[n] = 0;
  int skip = n >= 2 && (subject[0] == 'A' || subject[0] == 'G' || subject[0] == 'N' || subject[0] == 'U') &&
             subject[1] == '-';
  if (skip) {
    memmove(subject, subject + 2, (size_t)(n - 2) + 1);
    n -= 2;
  }
  *subjectLength = n;
  *slotCount = k;
  *pp = p;
  return 1;
}

const char* Rights_GetNext(const char* text, uuid* subjectOut, char slots[6]) {
  if (text == NULL || subjectOut == NULL || slots == NULL) return NULL;
  const char* p = text;
  char subject[SUBJECT_MAX + 1];
  char got[5];
  int n, k;
  while (ScanEntry(&p, subject, &n, got, &k)) {
    uuid parsed;
    // Entries without five slots or a uuid subject are dropped silently.
    if (k >= 5 && n == 36 && uuid_Parse(&parsed, subject) == 0) {
      *subjectOut = parsed;
      memcpy(slots, got, 5);
      slots[5] = 0;
      return p;
    }
  }
  return NULL;
}

int Rights_MatchText(const char* signerText, const char* acl, int permission) {
  if (signerText == NULL || acl == NULL || permission < 0 || permission > 4) return RIGHTS_NOT_MENTIONED;
  int result = RIGHTS_NOT_MENTIONED;
  const char* p = acl;
  char subject[SUBJECT_MAX + 1];
  char slots[5];
  int n, k;
  for (;;) {
    while (*p == ';') p++;
    // Stored ACLs are canonical: "<36 characters>#<5 slots>" and ';' or a
    // sixth slot character. Such an entry is read in place; anything else
    // takes the character-by-character scanner.
    if (strnlen(p, 43) == 43 && p[36] == '#' && memchr(p, '#', 36) == NULL && memchr(p, ';', 36) == NULL &&
        memchr(p + 37, ';', 5) == NULL && !((p[0] == 'A' || p[0] == 'G' || p[0] == 'N' || p[0] == 'U') && p[1] == '-')) {
      if (memcmp(p, kWildcard, 36) == 0 || memcmp(p, signerText, 36) == 0) {
        char slot = p[37 + permission];
        if (slot == 'X') return RIGHTS_DENIED;
        if (slot == kLetters[permission]) result = RIGHTS_GRANTED;
      }
      p += 43;
      continue;
    }
    if (!ScanEntry(&p, subject, &n, slots, &k)) break;
    if (k < 5 || n != 36) continue;
    if (memcmp(subject, kWildcard, 36) != 0 && memcmp(subject, signerText, 36) != 0) continue;
    char slot = slots[permission];
    if (slot == 'X') return RIGHTS_DENIED;  // a denial anywhere wins
    if (slot == kLetters[permission]) result = RIGHTS_GRANTED;
  }
  return result;
}

int Rights_Match(const uint8_t signer[16], const char* acl, int permission) {
  if (signer == NULL) return RIGHTS_NOT_MENTIONED;
  char text[UUID_TEXT_SIZE];
  uuid_ToString(signer, text);
  return Rights_MatchText(text, acl, permission);
}

int Rights_Remove(char* acl, const char* subject) {
  if (acl == NULL || subject == NULL) return 0;
  size_t n = strlen(subject);
  char* read = acl;
  char* write = acl;
  int removed = 0;
  while (*read != 0) {
    char* end = strchr(read, ';');
    size_t piece = end != NULL ? (size_t)(end - read) + 1 : strlen(read);
    if (piece > n && strncmp(read, subject, n) == 0 && read[n] == '#') {
      removed++;
    } else {
      memmove(write, read, piece);
      write += piece;
    }
    read += piece;
  }
  *write = 0;
  return removed;
}

int Rights_Set(char* acl, size_t size, const char* subject, const char* slots) {
  if (acl == NULL || subject == NULL || slots == NULL || size == 0) return -1;
  Rights_Remove(acl, subject);
  size_t used = strlen(acl);
  if (used >= size) return -1;
  int k = snprintf(acl + used, size - used, "%s#%s;", subject, slots);
  if (k < 0 || (size_t)k >= size - used) {
    acl[used] = 0;
    return -1;
  }
  return 0;
}

int OwnerTrust_Rights_Canonicalize(const char* text, char** out) {
  if (out == NULL) return -1;
  *out = NULL;
  if (text != NULL && strlen(text) >= OWNERTRUST_ACL_MAX) return -2;
  char* acl = (char*)WAllocator_Alloc(OWNERTRUST_ACL_MAX);
  if (acl == NULL) return -3;
  acl[0] = 0;
  const char* p = text != NULL ? text : "";
  uuid subject;
  char slots[6];
  while ((p = Rights_GetNext(p, &subject, slots)) != NULL) {
    for (int i = 0; i < 5; i++) {
      if (slots[i] != kLetters[i] && slots[i] != 'X' && slots[i] != '!') {
        NLOG(NLOG_WRN, TAG, "Rights refused: malformed permission slot in the ACL");
        WAllocator_Free(acl);
        return -1;
      }
    }
    char lower[UUID_TEXT_SIZE];
    uuid_ToString(subject.data, lower);
    if (Rights_Set(acl, OWNERTRUST_ACL_MAX, lower, slots) != 0) {
      WAllocator_Free(acl);
      return -2;
    }
  }
  *out = acl;
  return 0;
}

// ---------------------------------------------------------------------------
// root ACL: the rights region of the ownership record

const char* OwnerTrust_Rights_RootAcl(void) {
  const uint8_t* text = NULL;
  uint32_t length = 0;
  OwnerTrust_GetRights(&text, &length);
  if (text == NULL || length == 0 || text[length - 1] != 0) return NULL;
  return (const char*)text;
}

int OwnerTrust_Rights_SetString(const char* text) {
  char* canonical = NULL;
  int r = OwnerTrust_Rights_Canonicalize(text, &canonical);
  if (r == -1) NLOG(NLOG_WRN, TAG, "SetRights refused: malformed ACL");
  if (r != 0) return r;
  size_t n = strlen(canonical);
  r = OwnerTrust_SetRightsRegion((const uint8_t*)canonical, n > 0 ? (uint32_t)n + 1 : 0);
  WAllocator_Free(canonical);
  return r == 0 ? 0 : -3;
}

int OwnerTrust_Rights_GetString(char* buffer, int size) {
  if (buffer == NULL || size <= 0) return -1;
  const char* acl = OwnerTrust_Rights_RootAcl();
  if (acl == NULL) acl = "";
  size_t n = strlen(acl);
  if (n + 1 > (size_t)size) return -2;
  memcpy(buffer, acl, n + 1);
  return 0;
}

// ---------------------------------------------------------------------------
// group ACLs

static const char* const kGroupNames[2] = {"devices", "services"};

static struct {
  uint8_t loaded;
  char* acl[2];
  // A group whose stored ACL could not be read refuses non-owners; its member
  // as found (when the file parsed) is written back unchanged by the next store.
  uint8_t failed[2];
  json_t* found[2];
} s_Groups;

const char* OwnerTrust_Rights_GroupName(int index) { return index == 0 || index == 1 ? kGroupNames[index] : NULL; }

int OwnerTrust_Rights_GroupFromName(const char* name, int* group) {
  if (name == NULL || group == NULL) return -1;
  for (int i = 0; i < 2; i++) {
    if (strcmp(name, kGroupNames[i]) == 0) {
      *group = i;
      return 0;
    }
  }
  return -1;
}

static void FailGroup(int index, json_t* found) {
  s_Groups.failed[index] = 1;
  json_decref(s_Groups.found[index]);
  s_Groups.found[index] = found != NULL ? json_incref(found) : NULL;
}

// Whether anything, a link included (its target is not looked at), is at the file's name.
static int GroupsFilePresent(void) {
  struct stat st;
  return lstat(Folder_GetFullPath(OWNERTRUST_GROUPS_FILE), &st) == 0;
}

// Once per process (until the groups are disposed), also when it fails.
static void LoadGroups(void) {
  if (s_Groups.loaded) return;
  s_Groups.loaded = 1;
  if (!GroupsFilePresent()) return;
  uint32_t size = 0;
  char* text = (char*)File_ReadRegularToHeap(OWNERTRUST_GROUPS_FILE, GROUPS_FILE_MAX, &size);
  json_t* root = NULL;
  if (text != NULL) {
    json_error_t error;
    root = json_loadb(text, size, 0, &error);
    WAllocator_Free(text);
  }
  if (!json_is_object(root)) {
    // The file stays as it is; nobody but an owner passes either group.
    NLOG(NLOG_ERR, TAG, "%s could not be read — both groups refuse every non-owner until an owner stores them",
         OWNERTRUST_GROUPS_FILE);
    json_decref(root);
    FailGroup(0, NULL);
    FailGroup(1, NULL);
    return;
  }
  for (int i = 0; i < 2; i++) {
    json_t* member = json_object_get(root, kGroupNames[i]);
    if (member == NULL) continue;
    char* canonical = NULL;
    if (!json_is_string(member) || OwnerTrust_Rights_Canonicalize(json_string_value(member), &canonical) != 0) {
      NLOG(NLOG_WRN, TAG, "%s: the %s group string is malformed — the group refuses every non-owner until an owner stores it",
           OWNERTRUST_GROUPS_FILE, kGroupNames[i]);
      FailGroup(i, member);
      continue;
    }
    if (canonical[0] != 0) {
      s_Groups.acl[i] = canonical;
    } else {
      WAllocator_Free(canonical);
    }
  }
  json_decref(root);
}

const char* OwnerTrust_Rights_GroupAcl(int index) {
  if (index != 0 && index != 1) return NULL;
  LoadGroups();
  if (s_Groups.failed[index]) return kDenyAll;
  return s_Groups.acl[index];
}

// The file's object with the new text for group `index`; NULL without memory.
static json_t* GroupsObject(int index, const char* text) {
  json_t* root = json_object();
  if (root == NULL) return NULL;
  for (int i = 0; i < 2; i++) {
    json_t* value = NULL;
    if (i == index) {
      if (text == NULL) continue;
      value = json_string(text);
    } else if (s_Groups.failed[i]) {
      value = s_Groups.found[i] != NULL ? json_incref(s_Groups.found[i]) : json_string(kDenyAll);
    } else if (s_Groups.acl[i] != NULL) {
      value = json_string(s_Groups.acl[i]);
    } else {
      continue;
    }
    if (value == NULL || json_object_set_new(root, kGroupNames[i], value) != 0) {
      json_decref(root);
      return NULL;
    }
  }
  return root;
}

int OwnerTrust_Rights_SetGroupAcl(int index, const char* text) {
  if (index != 0 && index != 1) return -1;
  LoadGroups();
  char* copy = NULL;
  if (text != NULL && text[0] != 0) {
    size_t n = strlen(text);
    copy = (char*)WAllocator_Alloc(n + 1);
    if (copy == NULL) return -3;
    memcpy(copy, text, n + 1);
  }
  json_t* root = GroupsObject(index, copy);
  int rc = root != NULL ? 0 : -3;
  if (rc == 0 && json_object_size(root) > 0) {
    char* dumped = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (dumped == NULL || File_WriteAtomic(OWNERTRUST_GROUPS_FILE, dumped, (int64_t)strlen(dumped)) != 0) rc = -3;
    jansson_FreeText(dumped);
  } else if (rc == 0 && GroupsFilePresent() && File_Remove(OWNERTRUST_GROUPS_FILE) != 0) {
    rc = -3;
  }
  json_decref(root);
  if (rc != 0) {
    WAllocator_Free(copy);  // the previous ACL stays in force
    return rc;
  }
  WAllocator_Free(s_Groups.acl[index]);
  s_Groups.acl[index] = copy;
  s_Groups.failed[index] = 0;
  json_decref(s_Groups.found[index]);
  s_Groups.found[index] = NULL;
  return 0;
}

void OwnerTrust_Rights_GroupsDispose(void) {
  for (int i = 0; i < 2; i++) {
    WAllocator_Free(s_Groups.acl[i]);
    json_decref(s_Groups.found[i]);
  }
  memset(&s_Groups, 0, sizeof s_Groups);
}

void OwnerTrust_Rights_GroupsReset(void) {
  OwnerTrust_Rights_GroupsDispose();
  if (GroupsFilePresent()) File_Remove(OWNERTRUST_GROUPS_FILE);
}

int OwnerTrust_Rights_Authorizes(const uint8_t uuid[16], int flag) {
  if (flag != 0 || OwnerTrust_UuidIsEmpty(uuid)) return 0;
  const char* root = OwnerTrust_Rights_RootAcl();
  if (root == NULL) return 0;
  char text[UUID_TEXT_SIZE];
  uuid_ToString(uuid, text);
  for (int p = 0; p < 5; p++)
    if (Rights_MatchText(text, root, p) == RIGHTS_GRANTED) return 1;
  return 0;
}
