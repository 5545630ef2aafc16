// Single-precision complex arithmetic spelled out: std::complex<float>
// multiplication goes through the library's NaN-recovery path, which is slow
// and not what the band maths asks for.
#pragma once

namespace vt::ts {

struct Complex32 {
  float re = 0.0f;
  float im = 0.0f;
};

inline Complex32 operator+(Complex32 a, Complex32 b) { return {a.re + b.re, a.im + b.im}; }
inline Complex32 operator-(Complex32 a, Complex32 b) { return {a.re - b.re, a.im - b.im}; }
inline Complex32 operator*(Complex32 a, Complex32 b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex32 operator*(Complex32 a, float s) { return {a.re * s, a.im * s}; }
inline Complex32 conj(Complex32 a) { return {a.re, -a.im}; }
inline float norm(Complex32 a) { return a.re * a.re + a.im * a.im; }

}  // namespace vt::ts
