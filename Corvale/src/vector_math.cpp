/*
 * Plain loops in ascending order; element k is read before result k is written.
 */
#include "vector_math.h"

#include <cmath>

void vsSub(int n, const float* a, const float* b, float* r) {
  for (int k = 0; k < n; ++k) r[k] = a[k] - b[k];
}

void vcAbs(int n, const float (*a)[2], float* r) {
  // In place, r[k] overwrites part of pair k / 2, which has been read by then.
  for (int k = 0; k < n; ++k) r[k] = std::sqrt(a[k][0] * a[k][0] + a[k][1] * a[k][1]);
}

void vsAdd(int n, const float* a, const float* b, float* r) {
  for (int k = 0; k < n; ++k) r[k] = a[k] + b[k];
}

void vsLog10(int n, const float* a, float* r) {
  for (int k = 0; k < n; ++k) r[k] = std::log10(a[k]);
}
