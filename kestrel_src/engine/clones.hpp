// Per-CPU copies of the hot loops. On x86-64 a loop marked KESTREL_CLONES
// is compiled twice, for the baseline and for x86-64-v3 CPUs (AVX2, BMI2:
// shifts by a variable count without the fixed count register,
// three-operand vector forms), and the loader picks the copy the CPU can
// run. Both give the same bits: nothing is ever fused (-ffp-contract=off).
// GCC on glibc only, which resolves the choice when the module is loaded.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__) && !defined(KESTREL_NO_CLONES)
#define KESTREL_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
// The same choice for a function with a body of its own per CPU level (a
// "default" and an "arch=x86-64-v3" version of it): the v3 one may use AVX2.
#define KESTREL_WIDE_CLASSES 1
#else
#define KESTREL_CLONES
#endif
