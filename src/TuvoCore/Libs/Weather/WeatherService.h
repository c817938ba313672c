#pragma once
// The service "Weather": while it runs, its one cell is a registered user of
// the shared forecast store, so the store polls the forecast API. Disabled by
// default; no methods of its own. Log tag: "WeatherService".

struct Service;

#define WEATHERSERVICE_UUID "db065994-2082-4904-9381-ffdc428d8324"

typedef struct WeatherService {
  struct Service* service;
} WeatherService;

// The cell, NULL while the service is not registered.
extern WeatherService* g_WeatherService;

// 0; -1 no memory; -2 registration failed (logged, the cell freed).
int WeatherService_Initialize(void);
// Stops the service, unregisters it and frees the cell.
void WeatherService_Dispose(void);

// Operations (context: the cell).
// 0; -1 no cell; -2 registering the user failed (logged).
int WeatherService_Start(void* context);
// Releases the user: 0, -1 no cell.
int WeatherService_Stop(void* context);
// 1: the service task sleeps 1000 ms between turns.
int WeatherService_Work(void* context, unsigned long long now);
