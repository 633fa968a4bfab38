// Element-wise vector operations over single-precision arrays, as the spectrum
// arithmetic uses them. Each result may alias an input.
#pragma once

// r[k] = a[k] - b[k]
void vsSub(int n, const float* a, const float* b, float* r);
// r[k] = |a[k]|, the square root of real^2 + imaginary^2 of each (re, im) pair.
void vcAbs(int n, const float (*a)[2], float* r);
// r[k] = a[k] + b[k]
void vsAdd(int n, const float* a, const float* b, float* r);
// r[k] = log10(a[k]): minus infinity for 0, not a number for a negative value.
void vsLog10(int n, const float* a, float* r);
