// Fused multiply-adds on purpose, scalar and vector: the object that shows
// that fused_multiply_add.sh finds them. Built with contraction on (and, on
// x86-64, the FMA instructions); linked into nothing.
typedef float Floats4 __attribute__((vector_size(16)));

extern "C" {
float ForcedScalarFusedMultiplyAdd(float a, float b, float c) { return a * b + c; }
double ForcedScalarFusedMultiplySubtract(double a, double b, double c) { return c - a * b; }
Floats4 ForcedVectorFusedMultiplyAdd(Floats4 a, Floats4 b, Floats4 c) { return a * b + c; }
}
