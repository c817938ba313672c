#pragma once
// A small extended Kalman filter for 1..12 states and 1 or 2 measurements.
// It owns no memory: the caller embeds the record. Both Jacobians are taken
// numerically by central differences. Beyond the textbook filter it keeps
// per-state bounds, a largest step per update, frozen states, a Joseph-form
// covariance update, an outlier test and a little-endian state block (PEKF).
// Results: 0 success, -1 bad argument, -2 a non-finite value (nothing
// committed), -3 singular or non-positive innovation variance.
// Cost: a prediction calls the transition 2n + 1 times, an innovation the
// measurement 2n + 1 times; everything runs in the record and on the stack.
#include <cstddef>
#include <cstdint>

#define PREDICT_EKF_MAX_N 12  // the building model needs 10; a fixed bound keeps the record heap-free
#define PREDICT_EKF_MAX_M 2

typedef void (*Predict_EKF_TransitionFn)(void* context, const double* x, const void* input, double dt, double* xOut);
typedef void (*Predict_EKF_MeasureFn)(void* context, const double* x, double* zOut);

typedef struct Predict_EKF {
  int32_t n;
  int32_t m;
  double x[PREDICT_EKF_MAX_N];
  double P[PREDICT_EKF_MAX_N * PREDICT_EKF_MAX_N];  // row stride n
  double Q[PREDICT_EKF_MAX_N];                      // per unit of dt, diagonal
  double R[PREDICT_EKF_MAX_M];                      // diagonal
  uint8_t frozen[PREDICT_EKF_MAX_N];
  Predict_EKF_TransitionFn transition;
  Predict_EKF_MeasureFn measure;
  void* context;
  double innovation[PREDICT_EKF_MAX_M];
  double innovationVariance[PREDICT_EKF_MAX_M];
  double maxStep[PREDICT_EKF_MAX_N];  // 0 = no limit
  double lower[PREDICT_EKF_MAX_N];    // bounds hold only where lower < upper
  double upper[PREDICT_EKF_MAX_N];
  double lastStepScale;
  int32_t limitedCount;
  double work[PREDICT_EKF_MAX_N * PREDICT_EKF_MAX_N];     // F, or I - K.H
  double product[PREDICT_EKF_MAX_N * PREDICT_EKF_MAX_N];  // F.P or A.P
  double result[PREDICT_EKF_MAX_N * PREDICT_EKF_MAX_N];   // new P before commit
} Predict_EKF;

// -1 missing ekf/functions, n outside 1..12, m not 1 or 2; else clears and stores, 0.
int Predict_EKF_Initialize(Predict_EKF* ekf, int n, int m, Predict_EKF_TransitionFn transition,
                           Predict_EKF_MeasureFn measure, void* context);
// Time update over dt >= 0: 0, -1, -2.
int Predict_EKF_Predict(Predict_EKF* ekf, const void* input, double dt);
// Stores y and diag(S) of z without changing x or P: 0, -1, -2, -3.
int Predict_EKF_Innovate(Predict_EKF* ekf, const double* z);
// Measurement update: 0, -1, -2, -3.
int Predict_EKF_Update(Predict_EKF* ekf, const double* z);
// 1 when x and diag(P) are finite, diag(P) >= 0 and bounded states lie within bounds.
int Predict_EKF_InBounds(const Predict_EKF* ekf);
// 1 when the last stored innovation exceeds k standard deviations in some component.
int Predict_EKF_IsOutlier(const Predict_EKF* ekf, double k);
// Clears row and column i of P, then P(i,i) = variance, x(i) = value: 0 or -1.
int Predict_EKF_ResetElement(Predict_EKF* ekf, int i, double value, double variance);
// 8 x (n^2 + n + 1) bytes, -1 without ekf.
int Predict_EKF_SerializedSize(const Predict_EKF* ekf);
// Writes the PEKF block: its size, -1 bad argument, -2 capacity too small.
int Predict_EKF_Serialize(const Predict_EKF* ekf, uint8_t* buffer, size_t capacity);
// Reads x and P from a PEKF block into a filter of the same n and m: the block size,
// -1 bad argument, -2 short or not PEKF, -3 version, -4 n or m differ, -5 non-finite value.
int Predict_EKF_Deserialize(Predict_EKF* ekf, const uint8_t* buffer, size_t length);

// Helpers (row-major).
void Predict_Matrix_Mul(double* out, const double* A, const double* B, int rows, int inner, int cols);
// out = A.B^T with B given as cols x inner.
void Predict_Matrix_MulTransB(double* out, const double* A, const double* B, int rows, int inner, int cols);
void Predict_Matrix_Symmetrize(double* M, int n);
int Predict_Matrix_AllFinite(const double* values, int count);
