#pragma once
// The JSON side file of a series, "TS/<uuid>.json": its display name and
// description and two settings of the cloud history viewer:
//   {"name": text, "description": text, "insights": {"x": real, "y": real},
//    "visual": text}
// Each operation changes only its own keys and keeps the others. The file is
// written indented by 4 spaces through "TS/<uuid>.json.tmp" and a rename, so a
// failed write leaves the previous file as it was.
//
// The uuid text is the first argument and becomes part of a path: anything
// uuid_Validate refuses (and NULL or empty) gives -1 everywhere.
//
// Write results: 0; -2 the folder "TS" cannot be made; -4 the JSON dump failed;
// -5 the rename failed. Log tag: "TimeSeriesMeta".

// Sets "name" and "description" (an empty or NULL value removes its key):
// 0, -3 no memory, or a write result.
int TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description);
// *name and *description (each may be NULL; set to NULL first) get owned copies
// of the present keys (free with WAllocator_Free): 0; 1 no meta file; -2 the
// file cannot be parsed (logged).
int TimeSeriesMeta_Get(const char* uuidText, char** name, char** description);
// 0 removed; 1 no meta file; -2 removal failed (logged).
int TimeSeriesMeta_Delete(const char* uuidText);
// "insights" = {"x": x, "y": y}: 0, -3 no memory, or a write result.
int TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y);
// *x and *y (each may be NULL; set to 0 first): 0 with the numbers (integer or
// real; a missing or other member reads 0); 1 no meta file or no "insights".
int TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y);
// Removes "insights": a write result, or the result of TimeSeriesMeta_Delete
// when nothing is left; 1 no meta file or no such key; -2 a link stands in
// place of the folder.
int TimeSeriesMeta_ClearInsights(const char* uuidText);
// Sets "visual"; an empty or NULL style clears it (0 when there was nothing to
// clear): 0, -3 no memory, or a write result.
int TimeSeriesMeta_SetVisual(const char* uuidText, const char* style);
// *style (set to NULL first) gets an owned copy: 0; 1 no meta file, or "visual"
// missing or empty.
int TimeSeriesMeta_GetVisual(const char* uuidText, char** style);
// As TimeSeriesMeta_ClearInsights for "visual".
int TimeSeriesMeta_ClearVisual(const char* uuidText);

// name and description are NULL when absent; they are freed after the call.
typedef void (*TimeSeriesMeta_EnumerateCallback)(const char* uuidText, const char* name, const char* description,
                                                 void* user);
// Calls callback for every series with both a meta file and a data file, in the
// folder's listing order: 0; -1 no callback; -2 the folder "TS" cannot be opened.
int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateCallback callback, void* user);
