// The Kalman filter against numpy's textbook equations, plus its own rules:
// step scaling, bounds, frozen states, the outlier gate and the PEKF block.
#include "Predict/Predict_EKF.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "TestSupport.h"

namespace {

// x0 += dt * x1; the velocity stays.
void ConstantVelocity(void*, const double* x, const void*, double dt, double* out) {
  out[0] = x[0] + dt * x[1];
  out[1] = x[1];
}
void MeasureFirst(void*, const double* x, double* z) { z[0] = x[0]; }
void MeasureFirstTwice(void*, const double* x, double* z) {
  z[0] = x[0];
  z[1] = x[0];
}

struct Recorder {
  std::vector<double> seen;
};
void Recording(void* ctx, const double* x, const void*, double, double* out) {
  static_cast<Recorder*>(ctx)->seen.push_back(x[0]);
  out[0] = x[0];
}
void NaNTransition(void*, const double*, const void*, double, double* out) {
  out[0] = NAN;
  out[1] = 0.0;
}

// The constant-velocity case of the issue: x [1, 0.5], P = I, Q [0.01, 0.001], R 0.25.
void MakeCv(Predict_EKF* ekf) {
  ASSERT_EQ(0, Predict_EKF_Initialize(ekf, 2, 1, ConstantVelocity, MeasureFirst, nullptr));
  ekf->x[0] = 1.0;
  ekf->x[1] = 0.5;
  ekf->P[0] = 1.0;
  ekf->P[3] = 1.0;
  ekf->Q[0] = 0.01;
  ekf->Q[1] = 0.001;
  ekf->R[0] = 0.25;
}

// Textbook linear Kalman filter: one line "x0 x1 | P(4) | Q(2) | R | dt | z" in,
// "predicted P(4) | updated x(2) | updated P(4)" out.
const char* kTextbook = R"PY(
import sys
import numpy as np
for line in sys.stdin:
    v = [float(t) for t in line.split()]
    x = np.array(v[0:2]); P = np.array(v[2:6]).reshape(2, 2)
    Q = np.diag(v[6:8]); R = v[8]; dt = v[9]; z = v[10]
    F = np.array([[1.0, dt], [0.0, 1.0]]); H = np.array([[1.0, 0.0]])
    x = F @ x; P = F @ P @ F.T + dt * Q
    Pp = P.copy()
    S = H @ P @ H.T + R
    K = P @ H.T @ np.linalg.inv(S)
    x = x + (K @ (np.array([z]) - H @ x)).ravel()
    A = np.eye(2) - K @ H
    P = A @ P @ A.T + K * R @ K.T
    print(" ".join(repr(float(t)) for t in list(Pp.ravel()) + list(x) + list(P.ravel())))
)PY";

std::vector<double> Numbers(const std::string& line) {
  std::istringstream s(line);
  std::vector<double> out;
  double v;
  while (s >> v) out.push_back(v);
  return out;
}

TEST(PredictEKF, InitializeRefusesSizesOutsideTheRange) {
  Predict_EKF ekf;
  const int cases[][2] = {{0, 1}, {13, 1}, {2, 0}, {2, 3}, {-1, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(-1, Predict_EKF_Initialize(&ekf, c[0], c[1], ConstantVelocity, MeasureFirst, nullptr)) << c[0] << "," << c[1];
  EXPECT_EQ(-1, Predict_EKF_Initialize(&ekf, 2, 1, nullptr, MeasureFirst, nullptr));
  EXPECT_EQ(-1, Predict_EKF_Initialize(&ekf, 2, 1, ConstantVelocity, nullptr, nullptr));
  EXPECT_EQ(0, Predict_EKF_Initialize(&ekf, 12, 2, ConstantVelocity, MeasureFirst, nullptr));
  EXPECT_EQ(1.0, ekf.lastStepScale);
}

TEST(PredictEKF, ConstantVelocityAgreesWithTheTextbookFilter) {
  std::vector<std::string> queries;
  struct Case {
    double x0, x1, p00, p01, p11, dt, z;
  };
  const Case cases[] = {{1, 0.5, 1, 0, 1, 2, 2.6}, {-3, 2, 4, 0.5, 0.3, 0.5, -1}, {10, -1, 0.2, -0.1, 0.4, 7, 0}};
  for (const auto& c : cases) {
    std::ostringstream q;
    q.precision(17);
    q << c.x0 << " " << c.x1 << " " << c.p00 << " " << c.p01 << " " << c.p01 << " " << c.p11 << " 0.01 0.001 0.25 "
      << c.dt << " " << c.z;
    queries.push_back(q.str());
  }
  auto answers = tuvotest::AskPythonLines(kTextbook, queries);
  ASSERT_EQ(queries.size(), answers.size());
  for (size_t k = 0; k < std::size(cases); k++) {
    const Case& c = cases[k];
    auto want = Numbers(answers[k]);
    ASSERT_EQ(10u, want.size()) << answers[k];
    Predict_EKF ekf;
    MakeCv(&ekf);
    ekf.x[0] = c.x0;
    ekf.x[1] = c.x1;
    ekf.P[0] = c.p00;
    ekf.P[1] = ekf.P[2] = c.p01;
    ekf.P[3] = c.p11;
    ASSERT_EQ(0, Predict_EKF_Predict(&ekf, nullptr, c.dt));
    for (int i = 0; i < 4; i++) EXPECT_NEAR(want[i], ekf.P[i], 1e-8) << k;
    ASSERT_EQ(0, Predict_EKF_Update(&ekf, &c.z));
    for (int i = 0; i < 2; i++) EXPECT_NEAR(want[4 + i], ekf.x[i], 1e-8) << k;
    for (int i = 0; i < 4; i++) EXPECT_NEAR(want[6 + i], ekf.P[i], 1e-8) << k;
    EXPECT_EQ(ekf.P[1], ekf.P[2]);
  }
  // The figures of the first case, written out.
  Predict_EKF ekf;
  MakeCv(&ekf);
  ASSERT_EQ(0, Predict_EKF_Predict(&ekf, nullptr, 2.0));
  EXPECT_NEAR(5.02, ekf.P[0], 1e-8);
  EXPECT_NEAR(2.0, ekf.P[1], 1e-8);
  EXPECT_NEAR(1.002, ekf.P[3], 1e-8);
  double z = 2.6;
  ASSERT_EQ(0, Predict_EKF_Update(&ekf, &z));
  EXPECT_NEAR(2.5715370, ekf.x[0], 1e-7);
  EXPECT_NEAR(0.7277040, ekf.x[1], 1e-7);
  EXPECT_EQ(1.0, ekf.lastStepScale);
  EXPECT_EQ(0, ekf.limitedCount);
}

TEST(PredictEKF, MaxStepScalesTheWholeCorrection) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  ekf.maxStep[1] = 0.05;
  ASSERT_EQ(0, Predict_EKF_Predict(&ekf, nullptr, 2.0));
  double z = 2.6;
  ASSERT_EQ(0, Predict_EKF_Update(&ekf, &z));
  EXPECT_NEAR(0.2195833, ekf.lastStepScale, 1e-6);
  EXPECT_NEAR(2.1255, ekf.x[0], 1e-4);
  EXPECT_NEAR(0.55, ekf.x[1], 1e-12);
  EXPECT_EQ(0, ekf.limitedCount);
}

TEST(PredictEKF, BoundsCutTheCorrectionExactlyAtTheBound) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  ekf.lower[0] = -10.0;
  ekf.upper[0] = 2.3;
  ASSERT_EQ(0, Predict_EKF_Predict(&ekf, nullptr, 2.0));
  double z = 2.6;
  ASSERT_EQ(0, Predict_EKF_Update(&ekf, &z));
  EXPECT_EQ(2.3, ekf.x[0]);
  EXPECT_EQ(1, ekf.limitedCount);
  // Already at the bound: no further correction upwards.
  ASSERT_EQ(0, Predict_EKF_Update(&ekf, &z));
  EXPECT_EQ(2.3, ekf.x[0]);
  EXPECT_EQ(1, ekf.limitedCount);
  EXPECT_EQ(1, Predict_EKF_InBounds(&ekf));

  // lower == upper (as after Initialize) means no bounds at all.
  Predict_EKF free;
  MakeCv(&free);
  ASSERT_EQ(0, Predict_EKF_Predict(&free, nullptr, 2.0));
  ASSERT_EQ(0, Predict_EKF_Update(&free, &z));
  EXPECT_EQ(0, free.limitedCount);
  EXPECT_NEAR(2.5715370, free.x[0], 1e-7);
}

TEST(PredictEKF, FrozenStateKeepsItsValueButNotItsCovariance) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  ekf.frozen[1] = 1;
  ASSERT_EQ(0, Predict_EKF_Predict(&ekf, nullptr, 2.0));
  double p01 = ekf.P[1];
  double z = 2.6;
  ASSERT_EQ(0, Predict_EKF_Update(&ekf, &z));
  EXPECT_EQ(0.5, ekf.x[1]);
  EXPECT_NE(2.0, ekf.x[0]);
  // The cross covariance still shrinks through A.P.A^T.
  EXPECT_LT(std::fabs(ekf.P[1]), std::fabs(p01) - 0.1);
}

TEST(PredictEKF, ErrorsLeaveStateAndCovarianceUntouched) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  Predict_EKF before = ekf;
  auto same = [&] {
    EXPECT_EQ(0, std::memcmp(before.x, ekf.x, sizeof(ekf.x)));
    EXPECT_EQ(0, std::memcmp(before.P, ekf.P, sizeof(ekf.P)));
  };
  EXPECT_EQ(-1, Predict_EKF_Predict(&ekf, nullptr, -1.0));
  EXPECT_EQ(-1, Predict_EKF_Predict(&ekf, nullptr, NAN));
  same();
  double z = NAN;
  EXPECT_EQ(-2, Predict_EKF_Update(&ekf, &z));
  EXPECT_EQ(-2, Predict_EKF_Innovate(&ekf, &z));
  same();
  ekf.R[0] = -5.0;  // S = P00 + R <= 0
  z = 1.0;
  EXPECT_EQ(-3, Predict_EKF_Update(&ekf, &z));
  same();
  ekf.R[0] = 0.25;
  ekf.transition = NaNTransition;
  EXPECT_EQ(-2, Predict_EKF_Predict(&ekf, nullptr, 1.0));
  same();
  EXPECT_EQ(-1, Predict_EKF_Update(&ekf, nullptr));

  // Two measurements of the same state with no noise: det S is exactly 0.
  Predict_EKF two;
  ASSERT_EQ(0, Predict_EKF_Initialize(&two, 2, 2, ConstantVelocity, MeasureFirstTwice, nullptr));
  two.P[0] = two.P[3] = 1.0;
  double zz[2] = {1.0, 1.0};
  EXPECT_EQ(-3, Predict_EKF_Update(&two, zz));
  EXPECT_EQ(0, Predict_EKF_Innovate(&two, zz));
}

TEST(PredictEKF, PredictWithZeroIntervalAndJacobianSteps) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  EXPECT_EQ(0, Predict_EKF_Predict(&ekf, nullptr, 0.0));
  EXPECT_EQ(1.0, ekf.x[0]);

  const double cases[][2] = {{1000.0, 1e-3}, {0.5, 1e-6}, {-2.0, 2e-6}};
  for (const auto& c : cases) {
    Recorder rec;
    Predict_EKF r;
    ASSERT_EQ(0, Predict_EKF_Initialize(&r, 1, 1, Recording, MeasureFirst, &rec));
    r.x[0] = c[0];
    ASSERT_EQ(0, Predict_EKF_Predict(&r, nullptr, 1.0));
    ASSERT_EQ(3u, rec.seen.size());
    EXPECT_NEAR(c[1], rec.seen[1] - c[0], c[1] * 1e-6);
    EXPECT_NEAR(-c[1], rec.seen[2] - c[0], c[1] * 1e-6);
  }
}

TEST(PredictEKF, OutlierGateLooksAtTheStoredInnovation) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  ekf.innovationVariance[0] = 1.0;
  ekf.innovation[0] = 4.01;
  EXPECT_EQ(1, Predict_EKF_IsOutlier(&ekf, 4.0));
  ekf.innovation[0] = -4.01;
  EXPECT_EQ(1, Predict_EKF_IsOutlier(&ekf, 4.0));
  ekf.innovation[0] = 4.0;
  EXPECT_EQ(0, Predict_EKF_IsOutlier(&ekf, 4.0));
  ekf.innovationVariance[0] = 0.0;
  ekf.innovation[0] = 100.0;
  EXPECT_EQ(0, Predict_EKF_IsOutlier(&ekf, 4.0));
  EXPECT_EQ(0, Predict_EKF_IsOutlier(nullptr, 4.0));
  // Innovate stores y and S without touching x.
  double z = 9.0;
  ASSERT_EQ(0, Predict_EKF_Innovate(&ekf, &z));
  EXPECT_EQ(8.0, ekf.innovation[0]);
  EXPECT_EQ(1.25, ekf.innovationVariance[0]);
  EXPECT_EQ(1.0, ekf.x[0]);
  EXPECT_EQ(1, Predict_EKF_IsOutlier(&ekf, 4.0));
}

TEST(PredictEKF, ResetElementClearsRowAndColumn) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  ekf.P[1] = ekf.P[2] = 0.3;
  ASSERT_EQ(0, Predict_EKF_ResetElement(&ekf, 0, 7.0, 0.5));
  EXPECT_EQ(7.0, ekf.x[0]);
  EXPECT_EQ(0.5, ekf.P[0]);
  EXPECT_EQ(0.0, ekf.P[1]);
  EXPECT_EQ(0.0, ekf.P[2]);
  EXPECT_EQ(1.0, ekf.P[3]);
  EXPECT_EQ(-1, Predict_EKF_ResetElement(&ekf, 2, 1.0, 1.0));
  EXPECT_EQ(-1, Predict_EKF_ResetElement(&ekf, 0, NAN, 1.0));
  EXPECT_EQ(-1, Predict_EKF_ResetElement(&ekf, 0, 1.0, -1.0));
}

TEST(PredictEKF, StateBlockLayoutAndChecks) {
  Predict_EKF ekf;
  MakeCv(&ekf);
  uint8_t buf[1024];
  EXPECT_EQ(56, Predict_EKF_SerializedSize(&ekf));
  EXPECT_EQ(-2, Predict_EKF_Serialize(&ekf, buf, 55));
  ASSERT_EQ(56, Predict_EKF_Serialize(&ekf, buf, sizeof buf));
  const uint8_t head[] = {0x50, 0x45, 0x4B, 0x46, 0x01, 0x00, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(head, buf, 8));
  // x(0) = 1.0 little-endian: 00 .. 00 F0 3F.
  EXPECT_EQ(0xF0, buf[14]);
  EXPECT_EQ(0x3F, buf[15]);

  Predict_EKF ten, nine;
  ASSERT_EQ(0, Predict_EKF_Initialize(&ten, 10, 1, ConstantVelocity, MeasureFirst, nullptr));
  ASSERT_EQ(0, Predict_EKF_Initialize(&nine, 9, 1, ConstantVelocity, MeasureFirst, nullptr));
  for (int i = 0; i < 10; i++) {
    ten.x[i] = i * 1.5 - 3;
    for (int j = 0; j < 10; j++) ten.P[i * 10 + j] = 1.0 / (1 + i + j);
  }
  ASSERT_EQ(888, Predict_EKF_Serialize(&ten, buf, sizeof buf));
  Predict_EKF back;
  ASSERT_EQ(0, Predict_EKF_Initialize(&back, 10, 1, ConstantVelocity, MeasureFirst, nullptr));
  back.Q[3] = 0.7;
  ASSERT_EQ(888, Predict_EKF_Deserialize(&back, buf, 888));
  EXPECT_EQ(0, std::memcmp(ten.x, back.x, sizeof(double) * 10));
  EXPECT_EQ(0, std::memcmp(ten.P, back.P, sizeof(double) * 100));
  EXPECT_EQ(0.7, back.Q[3]);

  uint8_t nineBuf[1024];
  ASSERT_EQ(728, Predict_EKF_Serialize(&nine, nineBuf, sizeof nineBuf));
  Predict_EKF keep = back;
  EXPECT_EQ(-4, Predict_EKF_Deserialize(&back, nineBuf, 728));
  uint8_t bad[888];
  std::memcpy(bad, buf, 888);
  bad[4] = 2;
  EXPECT_EQ(-3, Predict_EKF_Deserialize(&back, bad, 888));
  std::memcpy(bad, buf, 888);
  bad[0] = 'X';
  EXPECT_EQ(-2, Predict_EKF_Deserialize(&back, bad, 888));
  EXPECT_EQ(-2, Predict_EKF_Deserialize(&back, buf, 7));
  EXPECT_EQ(-2, Predict_EKF_Deserialize(&back, buf, 887));
  std::memcpy(bad, buf, 888);
  double nan = NAN;
  std::memcpy(bad + 8 + 80 + 8 * 37, &nan, 8);  // one covariance cell
  EXPECT_EQ(-5, Predict_EKF_Deserialize(&back, bad, 888));
  EXPECT_EQ(0, std::memcmp(keep.x, back.x, sizeof(keep.x)));
  EXPECT_EQ(0, std::memcmp(keep.P, back.P, sizeof(keep.P)));
}

}  // namespace
