#pragma once
// Sunrise and sunset of a date and place, and whether an instant lies in the
// night between them: a low-precision solar position refined by iteration.
// Angles in degrees (latitude north, longitude east, west negative), times of
// day in hours, double precision throughout.
#include <cstdint>

#define SOLAR_MAX_PASSES 10

double radian(double degrees);
double degree(double radians);
// Seconds since 1970 of a UTC date and time (fields carry over linearly).
int64_t AbsTime(int year, int month, int day, int hour, int minute);
// T: centuries of 36524 days from 2000-01-01 12:00 UTC; rise 1 sunrise, 0 sunset;
// estimate: first guess in UTC hours. The UTC hour of the event, or 0.0 when the
// sun stays below the horizon, 180.0 when it stays above.
double CalcTime(double T, double latitude, double longitude, int rise, double estimate);
// zoneHours is added to the UTC result. 0 and *hours in [0, 24); 1 no such event
// that day because the sun stays up; 2 because it stays down.
int RiseSet(int year, int month, int day, double latitude, double longitude, double* hours, int rise, double zoneHours);
// UTC. 0 and the time; 1 the sun stays down all day; 2 it stays up all day
// (hour, minute and second are then 0).
int sunTime(int year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute,
            int* second);
// 1 when the instant (seconds since 1970) lies in the night, else 0.
int isNightPeriod(double epochSeconds, double latitude, double longitude);
