#include "Predict/Predict_EKF.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int kMaxN = PREDICT_EKF_MAX_N;
constexpr int kMaxM = PREDICT_EKF_MAX_M;

// 1e-6 relative, at least 1e-6 absolute, so large states are not perturbed below
// their rounding and small ones are not perturbed by nothing.
double JacobianStep(double v) { return 1e-6 * (std::fabs(v) > 1.0 ? std::fabs(v) : 1.0); }

void PutDouble(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(bits >> (8 * i));
}

double GetDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits |= (uint64_t)p[i] << (8 * i);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// Column i of J (rows x n) = (f(x + h e_i) - f(x - h e_i)) / (x+ - x-), the
// effective step taken after rounding. eval(x, out) writes `rows` values.
template <typename Eval>
void NumericJacobian(const double* x, int n, int rows, double* J, Eval eval) {
  double xp[kMaxN], xm[kMaxN], fp[kMaxN], fm[kMaxN];
  for (int i = 0; i < n; i++) {
    std::memcpy(xp, x, sizeof(double) * n);
    std::memcpy(xm, x, sizeof(double) * n);
    double h = JacobianStep(x[i]);
    xp[i] += h;
    xm[i] -= h;
    double step = xp[i] - xm[i];
    eval(xp, fp);
    eval(xm, fm);
    for (int r = 0; r < rows; r++) J[r * n + i] = (fp[r] - fm[r]) / step;
  }
}

bool HasBounds(const Predict_EKF* ekf, int i) { return ekf->lower[i] < ekf->upper[i]; }

struct Innovation {
  double zPred[kMaxM];
  double H[kMaxM * kMaxN];
  double PHt[kMaxN * kMaxM];
  double S[kMaxM * kMaxM];
  double y[kMaxM];
};

}  // namespace

void Predict_Matrix_Mul(double* out, const double* A, const double* B, int rows, int inner, int cols) {
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      double s = 0.0;
      for (int k = 0; k < inner; k++) s += A[r * inner + k] * B[k * cols + c];
      out[r * cols + c] = s;
    }
}

void Predict_Matrix_MulTransB(double* out, const double* A, const double* B, int rows, int inner, int cols) {
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      double s = 0.0;
      for (int k = 0; k < inner; k++) s += A[r * inner + k] * B[c * inner + k];
      out[r * cols + c] = s;
    }
}

void Predict_Matrix_Symmetrize(double* M, int n) {
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) {
      double v = 0.5 * (M[i * n + j] + M[j * n + i]);
      M[i * n + j] = v;
      M[j * n + i] = v;
    }
}

int Predict_Matrix_AllFinite(const double* values, int count) {
  for (int i = 0; i < count; i++)
    if (!std::isfinite(values[i])) return 0;
  return 1;
}

int Predict_EKF_Initialize(Predict_EKF* ekf, int n, int m, Predict_EKF_TransitionFn transition,
                           Predict_EKF_MeasureFn measure, void* context) {
  if (!ekf || !transition || !measure || n < 1 || n > kMaxN || m < 1 || m > kMaxM) return -1;
  std::memset(ekf, 0, sizeof(*ekf));
  ekf->n = n;
  ekf->m = m;
  ekf->transition = transition;
  ekf->measure = measure;
  ekf->context = context;
  ekf->lastStepScale = 1.0;
  return 0;
}

int Predict_EKF_Predict(Predict_EKF* ekf, const void* input, double dt) {
  if (!ekf || !ekf->transition || !std::isfinite(dt) || dt < 0.0) return -1;
  const int n = ekf->n;
  double xPred[kMaxN];
  ekf->transition(ekf->context, ekf->x, input, dt, xPred);
  if (!Predict_Matrix_AllFinite(xPred, n)) return -2;

  double* F = ekf->work;
  NumericJacobian(ekf->x, n, n, F, [&](const double* at, double* out) { ekf->transition(ekf->context, at, input, dt, out); });
  Predict_Matrix_Mul(ekf->product, F, ekf->P, n, n, n);
  Predict_Matrix_MulTransB(ekf->result, ekf->product, F, n, n, n);
  for (int i = 0; i < n; i++) ekf->result[i * n + i] += dt * ekf->Q[i];
  Predict_Matrix_Symmetrize(ekf->result, n);
  if (!Predict_Matrix_AllFinite(ekf->result, n * n)) return -2;
  std::memcpy(ekf->x, xPred, sizeof(double) * n);
  std::memcpy(ekf->P, ekf->result, sizeof(double) * n * n);
  return 0;
}

static int Predict_EKF_Innovation(Predict_EKF* ekf, const double* z, Innovation* in) {
  const int n = ekf->n, m = ekf->m;
  if (!Predict_Matrix_AllFinite(z, m)) return -2;
  ekf->measure(ekf->context, ekf->x, in->zPred);
  NumericJacobian(ekf->x, n, m, in->H, [&](const double* at, double* out) { ekf->measure(ekf->context, at, out); });
  for (int r = 0; r < m; r++) in->y[r] = z[r] - in->zPred[r];
  Predict_Matrix_MulTransB(in->PHt, ekf->P, in->H, n, n, m);
  Predict_Matrix_Mul(in->S, in->H, in->PHt, m, n, m);
  for (int r = 0; r < m; r++) in->S[r * m + r] += ekf->R[r];
  if (!Predict_Matrix_AllFinite(in->y, m) || !Predict_Matrix_AllFinite(in->S, m * m)) return -2;
  for (int r = 0; r < m; r++)
    if (in->S[r * m + r] <= 0.0) return -3;
  return 0;
}

int Predict_EKF_Innovate(Predict_EKF* ekf, const double* z) {
  if (!ekf || !z || !ekf->measure) return -1;
  Innovation in;
  int rc = Predict_EKF_Innovation(ekf, z, &in);
  if (rc != 0) return rc;
  for (int r = 0; r < ekf->m; r++) {
    ekf->innovation[r] = in.y[r];
    ekf->innovationVariance[r] = in.S[r * ekf->m + r];
  }
  return 0;
}

int Predict_EKF_Update(Predict_EKF* ekf, const double* z) {
  if (!ekf || !z || !ekf->measure) return -1;
  const int n = ekf->n, m = ekf->m;
  Innovation in;
  int rc = Predict_EKF_Innovation(ekf, z, &in);
  if (rc != 0) return rc;

  double Sinv[kMaxM * kMaxM];
  if (m == 1) {
    Sinv[0] = 1.0 / in.S[0];
  } else {
    double det = in.S[0] * in.S[3] - in.S[1] * in.S[2];
    if (!std::isfinite(det) || det <= 0.0) return -3;
    Sinv[0] = in.S[3] / det;
    Sinv[1] = -in.S[1] / det;
    Sinv[2] = -in.S[2] / det;
    Sinv[3] = in.S[0] / det;
  }
  double K[kMaxN * kMaxM];
  Predict_Matrix_Mul(K, in.PHt, Sinv, n, m, m);
  for (int i = 0; i < n; i++)
    if (ekf->frozen[i])
      for (int c = 0; c < m; c++) K[i * m + c] = 0.0;
  double dx[kMaxN];
  Predict_Matrix_Mul(dx, K, in.y, n, m, 1);

  // One common scale keeps the direction of the correction.
  double alpha = 1.0;
  for (int i = 0; i < n; i++)
    if (ekf->maxStep[i] > 0.0 && std::fabs(dx[i]) > ekf->maxStep[i]) {
      double a = ekf->maxStep[i] / std::fabs(dx[i]);
      if (a < alpha) alpha = a;
    }
  int limited = 0;
  for (int i = 0; i < n; i++) {
    double u = alpha;
    double d = alpha * dx[i];
    if (HasBounds(ekf, i) && d != 0.0) {
      double target = d > 0.0 ? ekf->upper[i] : ekf->lower[i];
      double room = target - ekf->x[i];
      double prod = room * d;
      if (std::fabs(d) > std::fabs(room) || prod < 0.0) {
        u = alpha * (prod > 0.0 ? room / d : 0.0);
        limited++;
      }
    }
    if (u != 1.0) {
      for (int c = 0; c < m; c++) K[i * m + c] *= u;
      dx[i] *= u;
    }
  }
  double xNew[kMaxN];
  for (int i = 0; i < n; i++) {
    xNew[i] = ekf->x[i] + dx[i];
    if (HasBounds(ekf, i) && dx[i] != 0.0) {
      if (xNew[i] > ekf->upper[i] && ekf->x[i] <= ekf->upper[i])
        xNew[i] = ekf->upper[i];
      else if (xNew[i] < ekf->lower[i] && ekf->x[i] >= ekf->lower[i])
        xNew[i] = ekf->lower[i];
    }
  }

  // Joseph form: P = A.P.A^T + K.R.K^T with A = I - K.H stays symmetric and
  // positive for any gain, including the scaled and zeroed rows above.
  double* A = ekf->work;
  Predict_Matrix_Mul(A, K, in.H, n, m, n);
  for (int i = 0; i < n * n; i++) A[i] = -A[i];
  for (int i = 0; i < n; i++) A[i * n + i] += 1.0;
  Predict_Matrix_Mul(ekf->product, A, ekf->P, n, n, n);
  Predict_Matrix_MulTransB(ekf->result, ekf->product, A, n, n, n);
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) {
      double s = 0.0;
      for (int k = 0; k < m; k++) s += K[r * m + k] * ekf->R[k] * K[c * m + k];
      ekf->result[r * n + c] += s;
    }
  Predict_Matrix_Symmetrize(ekf->result, n);
  if (!Predict_Matrix_AllFinite(xNew, n) || !Predict_Matrix_AllFinite(ekf->result, n * n)) return -2;
  std::memcpy(ekf->x, xNew, sizeof(double) * n);
  std::memcpy(ekf->P, ekf->result, sizeof(double) * n * n);
  for (int r = 0; r < m; r++) {
    ekf->innovation[r] = in.y[r];
    ekf->innovationVariance[r] = in.S[r * m + r];
  }
  ekf->lastStepScale = alpha;
  ekf->limitedCount = limited;
  return 0;
}

int Predict_EKF_InBounds(const Predict_EKF* ekf) {
  if (!ekf) return 0;
  const int n = ekf->n;
  for (int i = 0; i < n; i++) {
    double p = ekf->P[i * n + i];
    if (!std::isfinite(ekf->x[i]) || !std::isfinite(p) || p < 0.0) return 0;
    if (HasBounds(ekf, i) && (ekf->x[i] < ekf->lower[i] || ekf->x[i] > ekf->upper[i])) return 0;
  }
  return 1;
}

int Predict_EKF_IsOutlier(const Predict_EKF* ekf, double k) {
  if (!ekf) return 0;
  for (int i = 0; i < ekf->m; i++) {
    double s = ekf->innovationVariance[i];
    double y = ekf->innovation[i];
    if (s > 0.0 && y * y > k * k * s) return 1;
  }
  return 0;
}

int Predict_EKF_ResetElement(Predict_EKF* ekf, int i, double value, double variance) {
  if (!ekf || i < 0 || i >= ekf->n || !std::isfinite(value) || !std::isfinite(variance) || variance < 0.0)
    return -1;
  const int n = ekf->n;
  for (int k = 0; k < n; k++) {
    ekf->P[i * n + k] = 0.0;
    ekf->P[k * n + i] = 0.0;
  }
  ekf->P[i * n + i] = variance;
  ekf->x[i] = value;
  return 0;
}

int Predict_EKF_SerializedSize(const Predict_EKF* ekf) {
  if (!ekf) return -1;
  return 8 * (ekf->n * ekf->n + ekf->n + 1);
}

int Predict_EKF_Serialize(const Predict_EKF* ekf, uint8_t* buffer, size_t capacity) {
  if (!ekf || !buffer) return -1;
  int size = Predict_EKF_SerializedSize(ekf);
  if (capacity < (size_t)size) return -2;
  const int n = ekf->n;
  buffer[0] = 'P';
  buffer[1] = 'E';
  buffer[2] = 'K';
  buffer[3] = 'F';
  buffer[4] = 1;
  buffer[5] = 0;
  buffer[6] = (uint8_t)n;
  buffer[7] = (uint8_t)ekf->m;
  uint8_t* p = buffer + 8;
  for (int i = 0; i < n; i++, p += 8) PutDouble(p, ekf->x[i]);
  for (int i = 0; i < n * n; i++, p += 8) PutDouble(p, ekf->P[i]);
  return size;
}

int Predict_EKF_Deserialize(Predict_EKF* ekf, const uint8_t* buffer, size_t length) {
  if (!ekf || !buffer) return -1;
  if (length < 8 || std::memcmp(buffer, "PEKF", 4) != 0) return -2;
  if ((uint16_t)(buffer[4] | (buffer[5] << 8)) != 1) return -3;
  if (buffer[6] != ekf->n || buffer[7] != ekf->m) return -4;
  int size = Predict_EKF_SerializedSize(ekf);
  if (length < (size_t)size) return -2;
  const int n = ekf->n;
  double x[kMaxN], P[kMaxN * kMaxN];
  const uint8_t* p = buffer + 8;
  for (int i = 0; i < n; i++, p += 8) x[i] = GetDouble(p);
  for (int i = 0; i < n * n; i++, p += 8) P[i] = GetDouble(p);
  if (!Predict_Matrix_AllFinite(x, n) || !Predict_Matrix_AllFinite(P, n * n)) return -5;
  std::memcpy(ekf->x, x, sizeof(double) * n);
  std::memcpy(ekf->P, P, sizeof(double) * n * n);
  return size;
}
